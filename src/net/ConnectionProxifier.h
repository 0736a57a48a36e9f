#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "net/HTTPServerLocation.h"
#include "tls/ProxySettings.h"

namespace boost::asio {
class any_io_executor;
template <typename Protocol, typename Executor>
class basic_stream_socket;
namespace ip {
class tcp;
}
}  // namespace boost::asio

namespace Zembrix::Kzp::Net {

using TcpSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::any_io_executor>;

// Connects a client socket to its target, directly or through an HTTP CONNECT
// tunnel, with a deadline on every step. It runs the socket's own I/O context
// on the calling thread and leaves it restarted for the caller.
class ConnectionProxifier {
public:
    ConnectionProxifier(ProxySettings settings, std::chrono::nanoseconds timeout);
    ConnectionProxifier(ConnectionProxifier&&) noexcept;
    ConnectionProxifier& operator=(ConnectionProxifier&&) noexcept;
    ~ConnectionProxifier();

    // Returns with `socket` connected to host:port. Throws ResolveError,
    // ConnectError, ProxyServerConnectError or ProxyEndpointConnectError.
    void Connect(TcpSocket& socket, const std::string& host, std::uint16_t port, Protocol protocol);

private:
    struct Ops;
    friend struct Ops;

    ProxySettings proxySettings;
    std::chrono::nanoseconds timeout;
    std::vector<char> replyBuffer;
    boost::system::error_code lastError;
};

}  // namespace Zembrix::Kzp::Net
