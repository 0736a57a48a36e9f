/*
 * Provides the socket plumbing for the loopback servers. Fill turns a numeric address and a port
 * into a sockaddr for both Listen and Connect, while SendAll, WaitReadable, CloseFd and Reset work
 * on the descriptors they return. Listen throws on failure; Connect and the I/O helpers report
 * failure through their return values.
 */
#include "HttpTestServerSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace Zembrix::Kzp::Test::SocketUtil {

namespace {

bool Fill(const std::string& address, std::uint16_t port, sockaddr_storage& storage, socklen_t& length) {
    std::memset(&storage, 0, sizeof storage);
    // Any colon selects IPv6. inet_pton accepts only numeric forms, so a name such as "localhost"
    // fails.
    if (address.find(':') != std::string::npos) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        if (inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) != 1) {
            return false;
        }
        length = sizeof(sockaddr_in6);
        return true;
    }
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &in4->sin_addr) != 1) {
        return false;
    }
    length = sizeof(sockaddr_in);
    return true;
}

}  // namespace

int Listen(const std::string& address, std::uint16_t& port, int backlog, int receiveBuffer) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    if (!Fill(address, 0, storage, length)) {
        throw std::invalid_argument("not a numeric loopback address: " + address);
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set before listen, so connections accepted from this socket start with the smaller buffer.
    if (receiveBuffer > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, backlog) != 0) {
        // errno is saved first because close may overwrite it.
        const std::string text = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("bind/listen on " + address + ": " + text);
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return fd;
}

int Connect(const std::string& address, std::uint16_t port) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (!Fill(address, port, storage, length)) {
        return -1;
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
        // EINTR retries; any other error, or a zero return, gives false.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void CloseFd(int fd) {
    if (fd >= 0) {
        ::close(fd);
    }
}

void Reset(int fd) {
    // Linger on with a zero timeout makes close send a reset and drop any unsent data.
    linger value{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &value, sizeof value);
    ::close(fd);
}

bool WaitReadable(int fd, int stopFd, int timeoutMs) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    while (true) {
        // With a negative stopFd only fd is polled; a timeout returns false just as a stop does.
        const int n = ::poll(fds, stopFd >= 0 ? 2 : 1, timeoutMs);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        // Stop is checked first, so it wins when both descriptors are ready. Hang-up and error
        // count as readable, so the caller's recv then sees the end or the error.
        if (stopFd >= 0 && (fds[1].revents & POLLIN)) {
            return false;
        }
        return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
}

}  // namespace Zembrix::Kzp::Test::SocketUtil
