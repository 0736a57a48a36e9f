/*
 * Sends one HTTP/1.1 POST over a fresh non-blocking TCP socket and reads the answer, all within
 * one deadline computed at the start. ParseEndpoint checks "<address>:<port>" text before it is
 * used. Post connects, writes the request with Connection: close, then reads until the head's
 * Content-Length is met, or until the peer closes when there is no length. ParseHead reads the
 * status and Content-Length from the head. The Outcome is Unreachable until the connection is up
 * and Broken after that, unless a wait runs out of time or the answer arrives whole.
 */
#include "LoopbackTransport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string_view>

namespace Qmb::Detail {

namespace {

using Clock = std::chrono::steady_clock;

// An answer larger than this is not one the agent core sends.
constexpr std::size_t kMaxAnswer = 64 * 1024 * 1024;

// Owns a descriptor and closes it on every return path of Post. A negative descriptor from a
// failed socket() is not closed.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int Get() const { return fd_; }

private:
    int fd_;
};

// Clamps to 0 once the deadline has passed. poll then returns at once, so each wait honours the
// single overall deadline.
int Remaining(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on fd until the deadline; false on time-out.
bool Await(int fd, short events, Clock::time_point deadline) {
    while (true) {
        pollfd entry{fd, events, 0};
        // Restarts on EINTR with the time that is left. A poll result of 0 means time-out. Any
        // other poll failure also returns false, and callers treat that as a time-out.
        const int n = ::poll(&entry, 1, Remaining(deadline));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n > 0;
    }
}

// Used for header names, which HTTP compares without regard to case; it compares byte by byte in
// the C locale's tolower.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Parses a complete head; false when it is not an HTTP/1.x status head.
bool ParseHead(std::string_view head, int& status, std::size_t& contentLength, bool& hasLength) {
    const auto lineEnd = head.find("\r\n");
    const std::string_view statusLine = head.substr(0, lineEnd);
    // For "HTTP/1.1 200 OK", bytes 0–6 are "HTTP/1.", byte 8 is the space, and bytes 9–11 hold
    // "200". A status line shorter than 12 bytes is rejected.
    if (statusLine.size() < 12 || statusLine.substr(0, 7) != "HTTP/1." || statusLine[8] != ' ') {
        return false;
    }
    if (std::from_chars(statusLine.data() + 9, statusLine.data() + 12, status).ec != std::errc{}) {
        return false;
    }
    hasLength = false;
    // Header lines start after the status line's CRLF. A head with only a status line leaves
    // position at the end, so it has no length.
    std::size_t position = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
    while (position < head.size()) {
        auto end = head.find("\r\n", position);
        if (end == std::string_view::npos) {
            end = head.size();
        }
        const std::string_view line = head.substr(position, end - position);
        position = end + 2;
        const auto colon = line.find(':');
        // Lines without a colon and headers other than Content-Length are skipped. When
        // Content-Length appears more than once, the last one wins.
        if (colon == std::string_view::npos || !EqualsNoCase(line.substr(0, colon), "content-length")) {
            continue;
        }
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
            value.remove_suffix(1);
        }
        // The whole trimmed value must be digits. A length above kMaxAnswer fails the head, so the
        // caller reports a malformed answer.
        const auto result = std::from_chars(value.data(), value.data() + value.size(), contentLength);
        if (result.ec != std::errc{} || result.ptr != value.data() + value.size() || contentLength > kMaxAnswer) {
            return false;
        }
        hasLength = true;
    }
    return true;
}

}  // namespace

bool ParseEndpoint(const std::string& text, Endpoint& endpoint) {
    // The last colon separates the port, so the colons inside an IPv6 address stay in the host.
    // For "[::1]:8080" the host is "[::1]" and the port is "8080". An empty host or an empty port
    // is rejected.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        return false;
    }
    std::string host = text.substr(0, colon);
    // Brackets are removed, so "[::1]" becomes "::1". "[]" and an unclosed "[" are refused.
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') {
            return false;
        }
        host = host.substr(1, host.size() - 2);
    }
    in6_addr scratch{};
    // A colon in the host selects IPv6, otherwise IPv4; only numeric addresses pass. in6_addr is
    // large enough to hold either result.
    if (::inet_pton(host.find(':') != std::string::npos ? AF_INET6 : AF_INET, host.c_str(), &scratch) != 1) {
        return false;
    }
    unsigned port = 0;
    const char* first = text.data() + colon + 1;
    const char* last = text.data() + text.size();
    const auto result = std::from_chars(first, last, port);
    // The port must use every remaining character and lie between 1 and 65535, so ":0" and ":80x"
    // fail.
    if (result.ec != std::errc{} || result.ptr != last || port == 0 || port > 65535) {
        return false;
    }
    endpoint.host = host;
    endpoint.port = static_cast<std::uint16_t>(port);
    return true;
}

Exchange Post(const Endpoint& endpoint, const std::string& target, const std::string& body, int timeoutMs) {
    Exchange exchange;
    // A single deadline covers connect, send and receive together, so a slow step shortens the
    // time left for the next.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);

    sockaddr_storage address{};
    socklen_t length = 0;
    if (endpoint.host.find(':') != std::string::npos) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(endpoint.port);
        ::inet_pton(AF_INET6, endpoint.host.c_str(), &in6->sin6_addr);
        length = sizeof(sockaddr_in6);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(endpoint.port);
        ::inet_pton(AF_INET, endpoint.host.c_str(), &in4->sin_addr);
        length = sizeof(sockaddr_in);
    }
    // Non-blocking, so that connect, send and recv can be bounded by poll against the deadline
    // instead of blocking.
    Socket socket(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.Get() < 0) {
        exchange.detail = std::string("socket: ") + std::strerror(errno);
        return exchange;
    }
    // On a non-blocking socket, EINPROGRESS means the connect is still under way. Writability then
    // signals that it finished, and SO_ERROR tells whether it succeeded. Every failure here keeps
    // the outcome Unreachable, including a connect that did not finish in time.
    if (::connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
        if (errno != EINPROGRESS) {
            exchange.detail = std::string("connect: ") + std::strerror(errno);
            return exchange;
        }
        if (!Await(socket.Get(), POLLOUT, deadline)) {
            exchange.detail = "connect: timed out";
            return exchange;
        }
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) {
            exchange.detail = std::string("connect: ") + std::strerror(error);
            return exchange;
        }
    }

    // Connection: close lets a body without a Content-Length end at the close of the connection.
    std::string request = "POST " + target + " HTTP/1.1\r\nHost: " + endpoint.host + ":" +
                          std::to_string(endpoint.port) +
                          "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    // From here on, a failure means the connection was made but the exchange did not complete;
    // only the two wait branches change this to TimedOut.
    exchange.outcome = Exchange::Outcome::Broken;
    std::size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising
        // SIGPIPE in the host process.
        const ssize_t n = ::send(socket.Get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!Await(socket.Get(), POLLOUT, deadline)) {
                exchange.outcome = Exchange::Outcome::TimedOut;
                exchange.detail = "send: timed out";
                return exchange;
            }
            continue;
        }
        exchange.detail = std::string("send: ") + std::strerror(errno);
        return exchange;
    }

    std::string answer;
    std::size_t headEnd = std::string::npos;
    std::size_t contentLength = 0;
    bool hasLength = false;
    char chunk[16384];
    while (true) {
        if (headEnd == std::string::npos) {
            // The head is searched for until its blank line arrives, then parsed once; headEnd
            // stays set after that.
            headEnd = answer.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                if (!ParseHead(std::string_view(answer).substr(0, headEnd), exchange.status, contentLength,
                               hasLength)) {
                    exchange.detail = "malformed answer head";
                    return exchange;
                }
                // headEnd moves past the CRLFCRLF, so from here it is the offset where the body
                // starts.
                headEnd += 4;
            }
        }
        // Stops as soon as the head plus contentLength bytes have arrived. Any extra bytes are
        // dropped by the substr below.
        if (headEnd != std::string::npos && hasLength && answer.size() >= headEnd + contentLength) {
            break;
        }
        // Checked before each read, so the buffer can exceed kMaxAnswer by at most one chunk
        // before the exchange is abandoned.
        if (answer.size() > kMaxAnswer) {
            exchange.detail = "answer too large";
            return exchange;
        }
        const ssize_t n = ::recv(socket.Get(), chunk, sizeof chunk, 0);
        if (n > 0) {
            answer.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            if (headEnd != std::string::npos && !hasLength) {
                break;  // the body runs to the end of the connection
            }
            exchange.detail = "connection closed before the whole answer";
            return exchange;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!Await(socket.Get(), POLLIN, deadline)) {
                exchange.outcome = Exchange::Outcome::TimedOut;
                exchange.detail = "no answer in time";
                return exchange;
            }
            continue;
        }
        exchange.detail = std::string("recv: ") + std::strerror(errno);
        return exchange;
    }
    // With a length, exactly contentLength bytes are taken; without one, everything up to the
    // close is taken.
    exchange.body = answer.substr(headEnd, hasLength ? contentLength : std::string::npos);
    exchange.outcome = Exchange::Outcome::Answered;
    return exchange;
}

}  // namespace Qmb::Detail
