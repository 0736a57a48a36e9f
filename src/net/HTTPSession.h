#pragma once
#include <functional>
#include <memory>

#include "net/HttpFwd.h"
#include "net/TCPListener.h"

namespace Zembrix::Kzp::Net {

// Answers one request. Called on a listener worker inside the connection's
// strand, concurrently for different connections. It should not throw: an
// exception costs the request its answer and closes its connection. The
// response is written as returned: whether the connection stays open follows
// from it alone (its keep-alive choice and a Content-Length or chunked body).
using RequestHandler = std::function<StringResponse(StringRequest)>;

// Serves one accepted connection: reads a request (headers up to 81920 bytes,
// body up to 1 MiB), hands it to the handler, writes the reply, and then reads
// the next one or closes. A request that cannot be read is logged and the
// connection closed without a reply. There is no idle time-out.
class HTTPSession : public Session {
public:
    static std::shared_ptr<HTTPSession> Create(boost::asio::ip::tcp::socket&& socket, RequestHandler handler);

protected:
    using Session::Session;

private:
    // The parser and buffers stay out of this header.
    class Impl;
};

}  // namespace Zembrix::Kzp::Net
