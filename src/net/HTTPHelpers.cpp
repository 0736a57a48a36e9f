/*
 * Builds simple JSON requests and runs one-off blocking exchanges on a plain TCP socket. Each
 * SendSync call makes its own io_context and socket, so nothing is shared between calls. The
 * verb-based SendSync builds its request with MakeRequest and then runs it through the
 * request-based overload.
 */
#include "net/HTTPHelpers.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "common/ConnectivityProbe.h"
#include "common/UrlUtils.h"
#include "net/HeaderSafety.h"
#include "net/UriHelpers.h"

namespace Zembrix::Kzp::Net {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::unique_ptr<StringRequest> MakeRequest(http::verb verb, const std::string& host, const std::string& target,
                                           std::string body, std::string token) {
    auto request = std::make_unique<StringRequest>();
    // 11 means HTTP/1.1.
    request->version(11);
    request->method(verb);
    // Host and token are checked before they are placed in header fields, because either one could
    // otherwise carry a line break into the request head.
    RequireHeaderSafe(host, "host");
    RequireHeaderSafe(token, "token");
    request->target(UrlEncode(target));
    if (!body.empty()) {
        request->body() = std::move(body);
        request->set(http::field::content_type, "application/json");
    }
    // Beast sets Content-Length from the body here, and throws std::invalid_argument for an
    // unknown verb or for a TRACE with a body.
    request->prepare_payload();
    request->set(http::field::host, host);
    if (!token.empty()) {
        request->set(http::field::authorization, "Bearer " + token);
    }
    return request;
}

bool CheckConnection(const std::string& host, std::uint16_t port) { return CanConnectTcp(host, port); }

StringResponse SendSync(const StringRequest& request, const std::string& host, std::uint16_t port) {
    RequireSafeRequestHead(request);
    asio::io_context io;
    tcp::socket socket(io);
    // make_address accepts only a numeric address and throws for a host name; no name resolution
    // is done.
    const auto address = asio::ip::make_address(host);
    socket.connect(tcp::endpoint(address, port));
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    StringResponse response;
    http::read(socket, buffer, response);
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    // not_connected is tolerated because the peer may already have closed its end once the
    // response was read.
    if (ec && ec != asio::error::not_connected) {
        throw boost::system::system_error(ec);
    }
    // A close failure is ignored, because the response has already been read in full.
    socket.close(ec);
    return response;
}

StringResponse SendSync(http::verb verb, const std::string& host, std::uint16_t port, const std::string& target,
                        std::string token, std::string body) {
    const auto request = MakeRequest(verb, host, target, std::move(body), std::move(token));
    return SendSync(*request, host, port);
}

}  // namespace Zembrix::Kzp::Net
