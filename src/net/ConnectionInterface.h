#pragma once
#include <cstdint>
#include "net/HttpFwd.h"
#include "tls/ProxySettings.h"

namespace Zembrix::Kzp::Net {

class Error;

namespace Detail {

// One client connection as a client session sees it. Plain and TLS
// connections both implement it; the session picks one by protocol.
template <class RequestBody, class ResponseBody>
class ConnectionInterface {
public:
    virtual ~ConnectionInterface() = default;
    // One exchange on a new TCP connection; blocks the calling thread.
    virtual HttpResponse<ResponseBody> Send(HttpRequest<RequestBody> request) = 0;
    // Callable from another thread while Send runs.
    virtual void Cancel() = 0;
    // Must not overlap a Send.
    virtual void SetProxySettings(ProxySettings settings) = 0;

    // Largest response body accepted; a longer one ends the read with an error.
    virtual void SetBodyLimit(std::uint64_t limit) = 0;
};

// True for the proxy failure kinds (proxy server, proxy endpoint).
bool IsProxyError(const Error& error);

}  // namespace Detail
}  // namespace Zembrix::Kzp::Net
