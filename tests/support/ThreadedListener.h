#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Zembrix::Kzp::Test {

// The plumbing under the loopback test servers: a listening socket on a
// numeric loopback address and port 0, an accept loop on its own thread, and
// one thread per accepted connection. Stopping shuts down every connection
// still open, so that no handler blocked on its socket outlives the server.
class ThreadedListener {
public:
    // How the listener closes a connection once its handler returns.
    enum class Ending {
        Close,  // shut down, then close
        Reset,  // abort with a reset
    };
    // Runs on the connection's own thread and owns the socket until it returns.
    using Handler = std::function<Ending(int fd)>;
    // Runs on the accept thread before the handler starts; false closes the
    // connection at once without handing it on.
    using AcceptHook = std::function<bool(int fd)>;

    ThreadedListener(const std::string& address, int backlog, Handler handler, AcceptHook onAccept = {});
    ThreadedListener(const ThreadedListener&) = delete;
    ThreadedListener& operator=(const ThreadedListener&) = delete;
    ~ThreadedListener();

    std::uint16_t Port() const { return port_; }
    // Readable once Stop() has begun; handlers wait on it beside their socket.
    int StopFd() const { return stopPipe_[0]; }
    bool Stopping() const;
    // Idempotent; returns when every thread has ended.
    void Stop();

private:
    void AcceptLoop();
    void Finish(int fd, Ending ending);

    Handler handler_;
    AcceptHook onAccept_;
    std::uint16_t port_ = 0;
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};

    mutable std::mutex mutex_;
    std::vector<int> openFds_;
    bool stopping_ = false;

    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

}  // namespace Zembrix::Kzp::Test
