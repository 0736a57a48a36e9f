#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace Zembrix::Kzp::Net {

// The server side of one accepted connection. A session keeps itself alive
// through the completion handlers of its pending operations: once nothing is
// pending, the last shared pointer goes and the connection is closed.
class Session {
public:
    explicit Session(boost::asio::ip::tcp::socket&& socket) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // Closes the socket if it is still open, which cancels anything pending on it.
    virtual ~Session();

    // Starts the session's asynchronous work and returns at once.
    virtual void Run() noexcept = 0;

protected:
    boost::asio::ip::tcp::socket socket_;
};

// Wraps an accepted socket in a session. Called on a worker thread, never
// concurrently with itself; it must return a session and must not throw.
using SessionFactory = std::function<std::shared_ptr<Session>(boost::asio::ip::tcp::socket)>;

// Accepts connections on a numeric address and hands each one to the session
// factory; a fixed pool of workers runs every accept and session handler.
class TCPListener {
public:
    // `address` must be a numeric IPv4 or IPv6 literal: no name is resolved, and
    // anything else throws boost::system::system_error (invalid argument).
    // Nothing is opened until Start.
    TCPListener(const std::string& address, std::uint16_t port, std::uint8_t threads, SessionFactory factory);
    TCPListener(const TCPListener&) = delete;
    TCPListener& operator=(const TCPListener&) = delete;
    ~TCPListener();

    // Opens, binds and listens, then starts the workers; a failing socket step
    // throws boost::system::system_error and starts no worker.
    void Start();
    // Stops serving and joins the workers; must not be called from a worker.
    // Open connections are released when the listener is destroyed.
    void Stop();
    // The bound port (the one the system chose for port 0); throws while the
    // acceptor is not open.
    std::uint16_t GetPort() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Zembrix::Kzp::Net
