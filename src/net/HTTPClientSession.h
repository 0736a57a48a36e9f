#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/HTTPServerLocation.h"
#include "net/HttpFwd.h"
#include "tls/ProxySettings.h"

namespace Zembrix::Kzp::Net {

// Largest response body a client session accepts unless told otherwise: far
// above any answer the agent expects, low enough that a peer cannot make it
// hold an unbounded body in memory.
inline constexpr std::uint64_t kDefaultResponseBodyLimit = 64ull * 1024 * 1024;

// The agent's HTTP client object: one server, one blocking HTTP/1.1 exchange
// at a time on the calling thread, a new TCP connection per exchange.
// Another thread may Cancel a running exchange; a cancelled session serves
// no further Send (it throws Net::Error of kind IOError, operation aborted).
template <class RequestBody, class ResponseBody>
class BasicHTTPClientSession {
public:
    using Request = HttpRequest<RequestBody>;
    using Response = HttpResponse<ResponseBody>;

    // `caBundlePath` matters only for HTTPS; empty means the default bundle.
    BasicHTTPClientSession(std::string host, std::uint16_t port, Protocol protocol, std::string_view caBundlePath);
    BasicHTTPClientSession(const BasicHTTPClientSession&) = delete;
    BasicHTTPClientSession& operator=(const BasicHTTPClientSession&) = delete;
    ~BasicHTTPClientSession();

    // Sends the request exactly as built (no field is added) and returns the
    // response whatever its status. Throws the Net::Error family, and
    // std::invalid_argument before any connection opens when the method, the
    // target or a field name or value holds CR, LF or NUL.
    Response Send(Request request);
    void Cancel();
    // Takes effect from the next Send; must not overlap a Send.
    void SetProxySettings(ProxySettings settings);
    // Largest response body accepted from the next Send on (at first
    // kDefaultResponseBodyLimit); a longer one fails the exchange (Net::Error,
    // kind IOError) without being read in full.
    void SetBodyLimit(std::uint64_t limit);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

using HTTPClientSession = BasicHTTPClientSession<HttpStringBody, HttpStringBody>;
using HTTPBufferClientSession = BasicHTTPClientSession<HttpBufferBody, HttpStringBody>;
using HTTPDynamicClientSession = BasicHTTPClientSession<HttpStringBody, HttpDynamicBody>;

extern template class BasicHTTPClientSession<HttpStringBody, HttpStringBody>;
extern template class BasicHTTPClientSession<HttpBufferBody, HttpStringBody>;
extern template class BasicHTTPClientSession<HttpStringBody, HttpDynamicBody>;

}  // namespace Zembrix::Kzp::Net
