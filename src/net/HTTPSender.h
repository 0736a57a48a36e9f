#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "net/HTTPLogFormatter.h"
#include "net/HTTPServerLocation.h"
#include "net/HttpFwd.h"
#include "net/RetrySettings.h"
#include "tls/ProxySettings.h"

namespace Zembrix::Kzp::Net {

template <class RequestBody, class ResponseBody>
class BasicHTTPClientSession;

struct SendRequestParams {
    // The request's own policy; the sender's fallback policy when empty.
    std::optional<RetrySettings> retrySettings;
};

struct ProxySettingsProvider {
    // `update` is false when a session is made, true after a proxy failure.
    std::function<ProxySettings(bool update)> provide;
    bool allowUpdate = false;
};

// Sends requests on the caller's thread with one client session per call,
// retries them by their policy, follows a new server location after a failed
// TCP connection, and logs every exchange on channel "HTTPSender".
// The setters are called before the first Send; Send may run on many threads.
template <class ResponseBody>
class BasicHTTPSender {
public:
    using Response = HttpResponse<ResponseBody>;

    explicit BasicHTTPSender(HTTPServerLocation location);
    BasicHTTPSender(const BasicHTTPSender&) = delete;
    BasicHTTPSender& operator=(const BasicHTTPSender&) = delete;
    ~BasicHTTPSender();

    BasicHTTPSender& SetFallbackRetrySettings(RetrySettings settings);
    BasicHTTPSender& SetLocationProvider(std::function<HTTPServerLocation()> provider);
    BasicHTTPSender& SetProxySettingsProvider(ProxySettingsProvider provider);
    void SetLoggingSettings(HTTPLoggingSettings settings);

    // Returns every final response whatever its status; throws the last
    // transport error that the policy refused to retry. A request whose
    // method, target or field holds CR, LF or NUL is refused with
    // std::invalid_argument before anything is logged or sent; it is never
    // retried.
    template <class RequestBody>
    Response Send(const HttpRequest<RequestBody>& request, const SendRequestParams& params);

private:
    template <class RequestBody>
    std::unique_ptr<BasicHTTPClientSession<RequestBody, ResponseBody>> MakeSession();
    const RetrySettings& GetRetrySettingsForRequest(const SendRequestParams& params) const;
    void UpdateLocation(HTTPServerLocation location);

    HTTPServerLocation location_;
    std::mutex mutex_;
    RetrySettings fallbackRetrySettings_;
    std::function<HTTPServerLocation()> locationProvider_;
    std::unique_ptr<ProxySettingsProvider> proxySettingsProvider_;
    std::unique_ptr<HTTPLogFormatter> formatter_;
};

using HTTPSender = BasicHTTPSender<HttpStringBody>;

extern template class BasicHTTPSender<HttpStringBody>;
extern template StringResponse BasicHTTPSender<HttpStringBody>::Send<HttpStringBody>(const StringRequest&,
                                                                                     const SendRequestParams&);
extern template StringResponse BasicHTTPSender<HttpStringBody>::Send<HttpBufferBody>(
    const HttpRequest<HttpBufferBody>&, const SendRequestParams&);

}  // namespace Zembrix::Kzp::Net
