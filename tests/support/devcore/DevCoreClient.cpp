/*
 * Gives tests a plain HTTP/1.1 client for a core on the loopback address and a guard for the
 * QMB_ENDPOINT variable. DevCoreCall opens one socket per exchange, writes the whole request,
 * reads until the server closes, then splits the bytes into status, headers and body; each failure
 * throws std::runtime_error, and the Fd holder closes the socket on every return and throw.
 */
#include "DevCoreClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "JsonFields.h"

namespace Zembrix::Kzp::Test {

namespace {

using DevCoreJson::EqualsNoCase;


// Owns one descriptor; a negative value, as socket() returns on failure, is never closed.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

}  // namespace

// Only the first field whose name matches without regard to case is returned, so a repeated header
// yields its first value.
std::string DevCoreReply::Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (EqualsNoCase(key, name)) {
            return value;
        }
    }
    return {};
}

DevCoreReply DevCoreCall(std::uint16_t port, const std::string& method, const std::string& target,
                         const std::string& body, const std::vector<std::pair<std::string, std::string>>& headers,
                         std::chrono::milliseconds timeout) {
    Fd socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (socket.fd < 0) {
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    // SO_RCVTIMEO and SO_SNDTIMEO bound each single send or recv wait, not the exchange as a
    // whole; 2500 ms becomes 2 s and 500000 µs.
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
    }
    // Connection: close makes the server end the stream after its answer, which is the end the
    // read loop waits for; Content-Length is always sent, 0 for an empty body.
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& [name, value] : headers) {
        request += name + ": " + value + "\r\n";
    }
    request += "\r\n" + body;
    for (std::size_t sent = 0; sent < request.size();) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that would end the test process.
        const ssize_t n = ::send(socket.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            throw std::runtime_error(std::string("send: ") + std::strerror(errno));
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char chunk[16384];
    while (true) {
        const ssize_t n = ::recv(socket.fd, chunk, sizeof chunk, 0);
        // Zero is the only normal end of the answer; a recv that times out returns -1 and throws
        // below.
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error(std::string("recv: ") + std::strerror(errno));
        }
        answer.append(chunk, static_cast<std::size_t>(n));
    }
    const auto headEnd = answer.find("\r\n\r\n");
    // At least 12 bytes keep the three status digits in range: for "HTTP/1.1 204 No Content",
    // substr(9, 3) gives "204".
    if (headEnd == std::string::npos || answer.compare(0, 9, "HTTP/1.1 ") != 0 || answer.size() < 12) {
        throw std::runtime_error("no whole answer");
    }
    DevCoreReply reply;
    reply.status = static_cast<unsigned>(std::stoul(answer.substr(9, 3)));
    std::size_t position = answer.find("\r\n") + 2;
    while (position < headEnd) {
        const auto end = answer.find("\r\n", position);
        const std::string line = answer.substr(position, end - position);
        position = end + 2;
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        auto value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        reply.headers.emplace_back(line.substr(0, colon), value);
    }
    // The body is everything after the blank line; Content-Length is not consulted since the read
    // ran until close.
    reply.body = answer.substr(headEnd + 4);
    return reply;
}

ScopedQmbEndpoint::ScopedQmbEndpoint(const std::string& endpoint) {
    // former_ stays empty when the variable was unset, so the destructor removes it instead of
    // setting an empty value.
    if (const char* former = std::getenv("QMB_ENDPOINT")) {
        former_ = former;
    }
    ::setenv("QMB_ENDPOINT", endpoint.c_str(), 1);
}

ScopedQmbEndpoint::~ScopedQmbEndpoint() {
    if (former_) {
        ::setenv("QMB_ENDPOINT", former_->c_str(), 1);
    } else {
        ::unsetenv("QMB_ENDPOINT");
    }
}

}  // namespace Zembrix::Kzp::Test
