#include "ThreadedListener.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "HttpTestServerSocket.h"

namespace Zembrix::Kzp::Test {

ThreadedListener::ThreadedListener(const std::string& address, int backlog, Handler handler, AcceptHook onAccept)
    : handler_(std::move(handler)), onAccept_(std::move(onAccept)) {
    listenFd_ = SocketUtil::Listen(address, port_, backlog);
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) {
        SocketUtil::CloseFd(listenFd_);
        throw std::runtime_error("pipe2 failed");
    }
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

ThreadedListener::~ThreadedListener() {
    Stop();
    SocketUtil::CloseFd(listenFd_);
    SocketUtil::CloseFd(stopPipe_[0]);
    SocketUtil::CloseFd(stopPipe_[1]);
}

bool ThreadedListener::Stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

void ThreadedListener::Stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        stopping_ = true;
        for (const int fd : openFds_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    const char byte = 0;
    [[maybe_unused]] const auto written = ::write(stopPipe_[1], &byte, 1);
    // The accept thread spawns workers; once it has ended the list is final.
    acceptor_.join();
    for (auto& worker : workers_) {
        worker.join();
    }
}

void ThreadedListener::AcceptLoop() {
    // A handler writing to a connection that Stop() or the peer has closed
    // (OpenSSL sending an alert, say) must not kill the test with SIGPIPE.
    // Blocked here, the signal stays pending on the writing thread and is
    // dropped when it ends; the workers inherit the mask.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (SocketUtil::WaitReadable(listenFd_, stopPipe_[0])) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        if (onAccept_ && !onAccept_(fd)) {
            ::close(fd);
            continue;
        }
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        openFds_.push_back(fd);
        workers_.emplace_back([this, fd] { Finish(fd, handler_(fd)); });
    }
}

void ThreadedListener::Finish(int fd, Ending ending) {
    // Under the lock, so that Stop() never shuts down a number already reused.
    std::lock_guard lock(mutex_);
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
    if (ending == Ending::Reset) {
        SocketUtil::Reset(fd);
        return;
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

}  // namespace Zembrix::Kzp::Test
