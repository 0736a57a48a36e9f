/*
 * Sends a request with retries on the caller's thread. The request head is checked and logged,
 * then a session is built from a copy of the current location taken under mutex_. Each attempt
 * runs through SendWatched so the thread's cancel signal can abort it. A response can be handed to
 * the policy as an HTTPError; a transport error goes to IsRetryAllowed. A connect error can switch
 * to a new location, and a proxy error can refresh the proxy settings.
 */
#include "net/HTTPSender.h"

#include <boost/asio/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "logger/Log.h"
#include "net/CancelSignal.h"
#include "net/ConnectionInterface.h"
#include "net/HTTPClientSession.h"
#include "net/HeaderSafety.h"

namespace Zembrix::Kzp::Net {

namespace http = boost::beast::http;

namespace {

const char* const kChannel = "HTTPSender";

// A status passes only if it is 2xx and known to Beast: 204 passes, while 299 maps to unknown and
// fails.
bool IsSuccessful(unsigned status) {
    return status / 100 == 2 && http::int_to_status(status) != http::status::unknown;
}

// One exchange on `session`, registered with the calling thread's cancel
// signal (if any) while it runs.
template <class Session, class Request>
auto SendWatched(Session& session, const Request& request, CancelSignal* signal) {
    // The request is copied for every attempt because the session's Send takes it by value.
    if (signal == nullptr) {
        return session.Send(Request(request));
    }
    const auto ticket = signal->Enter([&session] { session.Cancel(); });
    // When Enter gives no ticket, the exchange is not started and fails like a cancelled session,
    // with an aborted IOError.
    if (!ticket) {
        throw Error(boost::asio::error::operation_aborted, Error::IOError);
    }
    // The Leave guard unregisters the ticket on both return and exception.
    struct Leave {
        CancelSignal& signal;
        std::uint64_t ticket;
        ~Leave() { signal.Leave(ticket); }
    } leave{*signal, *ticket};
    return session.Send(Request(request));
}

}  // namespace

template <class ResponseBody>
BasicHTTPSender<ResponseBody>::BasicHTTPSender(HTTPServerLocation location)
    : location_(std::move(location)), formatter_(std::make_unique<HTTPLogFormatter>(HTTPLoggingSettings{})) {}

template <class ResponseBody>
BasicHTTPSender<ResponseBody>::~BasicHTTPSender() = default;

template <class ResponseBody>
BasicHTTPSender<ResponseBody>& BasicHTTPSender<ResponseBody>::SetFallbackRetrySettings(RetrySettings settings) {
    fallbackRetrySettings_ = std::move(settings);
    return *this;
}

template <class ResponseBody>
BasicHTTPSender<ResponseBody>& BasicHTTPSender<ResponseBody>::SetLocationProvider(
    std::function<HTTPServerLocation()> provider) {
    locationProvider_ = std::move(provider);
    return *this;
}

template <class ResponseBody>
BasicHTTPSender<ResponseBody>& BasicHTTPSender<ResponseBody>::SetProxySettingsProvider(ProxySettingsProvider provider) {
    proxySettingsProvider_ = std::make_unique<ProxySettingsProvider>(std::move(provider));
    return *this;
}

template <class ResponseBody>
void BasicHTTPSender<ResponseBody>::SetLoggingSettings(HTTPLoggingSettings settings) {
    formatter_ = std::make_unique<HTTPLogFormatter>(std::move(settings));
}

template <class ResponseBody>
const RetrySettings& BasicHTTPSender<ResponseBody>::GetRetrySettingsForRequest(const SendRequestParams& params) const {
    // The request's own policy takes precedence over the sender's fallback.
    return params.retrySettings ? *params.retrySettings : fallbackRetrySettings_;
}

template <class ResponseBody>
void BasicHTTPSender<ResponseBody>::UpdateLocation(HTTPServerLocation location) {
    // location_ is written from Send, which may run on many threads, so every access is taken
    // under mutex_.
    std::lock_guard lock(mutex_);
    location_ = std::move(location);
}

template <class ResponseBody>
template <class RequestBody>
std::unique_ptr<BasicHTTPClientSession<RequestBody, ResponseBody>> BasicHTTPSender<ResponseBody>::MakeSession() {
    HTTPServerLocation location;
    {
        std::lock_guard lock(mutex_);
        // Only the copy is made under the lock; the session is built after the lock is released.
        location = location_;
    }
    auto session = std::make_unique<BasicHTTPClientSession<RequestBody, ResponseBody>>(location.host, location.port,
                                                                                       location.protocol, "");
    if (proxySettingsProvider_) {
        // A new session asks for its settings with update false.
        session->SetProxySettings(proxySettingsProvider_->provide(false));
    }
    return session;
}

template <class ResponseBody>
template <class RequestBody>
auto BasicHTTPSender<ResponseBody>::Send(const HttpRequest<RequestBody>& request, const SendRequestParams& params)
    -> Response {
    // Before the request is logged: its target would otherwise forge lines there.
    RequireSafeRequestHead(request);
    KZP_LOG(kChannel, debug) << formatter_->FormatRequest(request);
    auto session = MakeSession<RequestBody>();
    const RetrySettings& policy = GetRetrySettingsForRequest(params);
    const std::string method(request.method_string());
    const std::string target(request.target());

    // The calling thread's signal; null when no cancel scope is active, and then attempts cannot
    // be cancelled.
    CancelSignal* const signal = CancelScope::Current();

    // attempt counts from 0 and is passed to the policy; the loop ends only by return or throw.
    for (std::size_t attempt = 0;; ++attempt) {
        try {
            Response response = SendWatched(*session, request, signal);
            // The response is wrapped as an error only when the policy can ask about it.
            const bool retry = policy.callback && policy.retryable.count(Error::HTTPError) != 0 &&
                               policy.callback(HTTPError(response), attempt);
            if (retry) {
                // A response the policy wants retried is logged and dropped, and the same session
                // is used for the next attempt.
                KZP_LOG(kChannel, warning) << "Request requires retry: " << formatter_->FormatResponse(response, request);
            } else {
                if (IsSuccessful(response.result_int())) {
                    KZP_LOG(kChannel, debug) << "Request succeeded " << formatter_->FormatResponse(response, request);
                } else {
                    KZP_LOG(kChannel, error) << "Request failed " << formatter_->FormatResponse(response, request);
                }
                return response;
            }
        } catch (const Error& e) {
            const std::string text = "Request " + method + " " + target + " failed: " + e.what();
            // Once the signal is cancelled, the error is rethrown without asking the policy.
            if (signal != nullptr && signal->IsCancelled()) {
                KZP_LOG(kChannel, info) << text << " (cancelled)";
                throw;
            }
            if (!policy.IsRetryAllowed(e, attempt)) {
                KZP_LOG(kChannel, error) << text;
                throw;
            }
            KZP_LOG(kChannel, warning) << text;
            // The new location is stored for every later session, and a fresh session is made from
            // it with update false.
            if (e.GetType() == Error::ConnectError && locationProvider_) {
                UpdateLocation(locationProvider_());
                session = MakeSession<RequestBody>();
            }
            // Proxy settings are refreshed with update true only when the provider allows updates.
            if (proxySettingsProvider_ && proxySettingsProvider_->allowUpdate && Detail::IsProxyError(e)) {
                KZP_LOG(kChannel, debug) << "Updating proxy settings";
                session->SetProxySettings(proxySettingsProvider_->provide(true));
            }
        }
        // The number logged is the index of the attempt that just failed.
        KZP_LOG(kChannel, trace) << "Retrying " << method << " " << target << " (attempt " << attempt << ")";
    }
}

// These match the header's extern declarations; only string responses are built.
template class BasicHTTPSender<HttpStringBody>;
template StringResponse BasicHTTPSender<HttpStringBody>::Send<HttpStringBody>(const StringRequest&,
                                                                              const SendRequestParams&);
template StringResponse BasicHTTPSender<HttpStringBody>::Send<HttpBufferBody>(const HttpRequest<HttpBufferBody>&,
                                                                              const SendRequestParams&);

}  // namespace Zembrix::Kzp::Net
