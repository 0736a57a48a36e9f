/*
 * Runs a loopback HTTP CONNECT proxy on a ThreadedListener. The listener counts each connection,
 * then runs Serve on it. Serve reads the request header up to its empty line and records the
 * request line, the whole header and any Proxy-Authorization value. It then answers as currently
 * scripted. After a reply containing " 200" it sends the trailing bytes and, for loopback targets,
 * connects and splices bytes both ways until both sides close or the listener stops. One mutex
 * guards both the script and the records, shared by the setters, getters and serving threads.
 */
#include "ConnectProxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>

#include "HttpTestServerSocket.h"

namespace Zembrix::Kzp::Test {

ConnectProxy::ConnectProxy(const std::string& address)
    : listener_(
          address, 64, [this](int fd) { return Serve(fd); },
          [this](int) {
              // Runs for each connection, whether or not a request follows.
              std::lock_guard lock(mutex_);
              ++connections_;
              return true;
          }) {}

ConnectProxy::~ConnectProxy() = default;

void ConnectProxy::SetReply(Reply reply) {
    std::lock_guard lock(mutex_);
    reply_ = reply;
}

void ConnectProxy::SetRawReply(std::string bytes) {
    std::lock_guard lock(mutex_);
    // Choosing raw bytes also switches the script to Raw, so Serve sends rawReply_ instead of a
    // fixed reply.
    reply_ = Reply::Raw;
    rawReply_ = std::move(bytes);
}

void ConnectProxy::SetTrailingBytes(std::string bytes) {
    std::lock_guard lock(mutex_);
    trailing_ = std::move(bytes);
}

std::size_t ConnectProxy::ConnectionCount() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

std::vector<std::string> ConnectProxy::RequestLines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::optional<std::string>> ConnectProxy::Authorizations() const {
    std::lock_guard lock(mutex_);
    return authorizations_;
}

std::vector<std::string> ConnectProxy::RawRequests() const {
    std::lock_guard lock(mutex_);
    return raw_;
}

// NeverAnswer, CloseWithoutReply and Raw map to an empty string here; Serve takes Raw's bytes from
// rawReply_.
std::string ConnectProxy::ReplyBytes(Reply reply) {
    switch (reply) {
        case Reply::Established:
            return "HTTP/1.1 200 Connection established\r\n\r\n";
        case Reply::EstablishedLfLf:
            return "HTTP/1.1 200 OK\n\n";
        case Reply::EstablishedHeaders:
            return "HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\nX-Other: 1\r\n\r\n";
        case Reply::AuthRequired:
            return "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"t\"\r\n\r\n";
        case Reply::NoBlank:
            // Has no status code at all, so it never counts as established.
            return "HTTP/1.1\r\n\r\n";
        default:
            return {};
    }
}

namespace {

std::string Lower(std::string text) {
    for (auto& c : text) {
        // Casting to unsigned char first keeps negative char values out of tolower, where they are
        // undefined.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

}  // namespace

ThreadedListener::Ending ConnectProxy::Serve(int fd) {
    // Byte by byte, so that nothing after the request's empty line is taken.
    std::string request;
    bool complete = false;
    // Reading stops when the request is complete, when WaitReadable returns false, or when recv
    // does not return exactly one byte.
    while (!complete && SocketUtil::WaitReadable(fd, listener_.StopFd())) {
        char c;
        if (::recv(fd, &c, 1, 0) != 1) {
            break;
        }
        request.push_back(c);
        // Only a CR LF CR LF ending completes a request; an LF-only request stays incomplete and
        // is never answered.
        complete = request.size() >= 4 && request.compare(request.size() - 4, 4, "\r\n\r\n") == 0;
    }
    Reply reply;
    std::string bytes;
    std::string trailing;
    {
        std::lock_guard lock(mutex_);
        // The script is copied under the lock, so a concurrent Set call cannot change it while
        // this connection is served.
        reply = reply_;
        bytes = reply_ == Reply::Raw ? rawReply_ : ReplyBytes(reply_);
        trailing = trailing_;
        // An incomplete request is not recorded, though it was counted as a connection.
        if (complete) {
            raw_.push_back(request);
            lines_.push_back(request.substr(0, request.find("\r\n")));
            std::optional<std::string> authorization;
            // Header lines start after the request line. The final empty line has no colon, and
            // pos then moves to the end. If the header appears twice, the last value wins, with
            // its leading spaces removed: "Proxy-Authorization:  Basic abc" gives "Basic abc".
            std::size_t pos = request.find("\r\n") + 2;
            while (pos < request.size()) {
                const auto end = request.find("\r\n", pos);
                const std::string line = request.substr(pos, end - pos);
                const auto colon = line.find(':');
                if (colon != std::string::npos && Lower(line.substr(0, colon)) == "proxy-authorization") {
                    std::string value = line.substr(colon + 1);
                    value.erase(0, value.find_first_not_of(' '));
                    authorization = value;
                }
                pos = end + 2;
            }
            authorizations_.push_back(authorization);
        }
    }
    int target = -1;
    if (complete) {
        switch (reply) {
            case Reply::NeverAnswer: {
                char sink[256];
                // Drains the client without answering until it closes or the listener stops.
                while (SocketUtil::WaitReadable(fd, listener_.StopFd()) && ::recv(fd, sink, sizeof sink, 0) > 0) {
                }
                break;
            }
            case Reply::CloseWithoutReply:
                break;
            default: {
                SocketUtil::SendAll(fd, bytes);
                // Any reply containing " 200" counts, raw bytes included, so a raw 200 reply also
                // leads to the splice.
                const bool established = bytes.find(" 200") != std::string::npos;
                if (established) {
                    SocketUtil::SendAll(fd, trailing);
                    // "CONNECT host:port HTTP/1.1": the port follows the last colon.
                    const std::string line = request.substr(0, request.find("\r\n"));
                    const auto first = line.find(' ');
                    const auto second = line.find(' ', first + 1);
                    const std::string authority = line.substr(first + 1, second - first - 1);
                    const auto colon = authority.rfind(':');
                    std::string host = authority.substr(0, colon);
                    const auto port = static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1)));
                    if (host == "localhost") {
                        host = "127.0.0.1";
                    }
                    // Loopback only: anything else is refused by the numeric connect.
                    if (host.rfind("127.", 0) == 0 || host == "::1") {
                        target = SocketUtil::Connect(host, port);
                    }
                }
                break;
            }
        }
    }
    // Only the target socket is closed here. The client socket is left to the listener through the
    // Close ending.
    if (target >= 0) {
        Splice(fd, target);
        ::close(target);
    }
    return ThreadedListener::Ending::Close;
}

void ConnectProxy::Splice(int client, int target) {
    // The listener's stop descriptor is polled too, so a splice ends when the listener stops.
    pollfd fds[3] = {{client, POLLIN, 0}, {target, POLLIN, 0}, {listener_.StopFd(), POLLIN, 0}};
    char buffer[16384];
    bool clientOpen = true;
    bool targetOpen = true;
    while (clientOpen || targetOpen) {
        // poll ignores negative descriptors, so a side that has closed drops out of the wait.
        fds[0].fd = clientOpen ? client : -1;
        fds[1].fd = targetOpen ? target : -1;
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // A stop is checked before any data, so data still pending at that moment is dropped.
        if (fds[2].revents & POLLIN) {
            return;
        }
        if (clientOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) {
                // The target's write half is shut down, so the end of the client's stream reaches
                // the target while its reply can still flow back.
                clientOpen = false;
                ::shutdown(target, SHUT_WR);
            } else if (!SocketUtil::SendAll(target, std::string(buffer, static_cast<std::size_t>(n)))) {
                return;
            }
        }
        if (targetOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = ::recv(target, buffer, sizeof buffer, 0);
            if (n <= 0) {
                // The same for the other direction: the target's end reaches the client.
                targetOpen = false;
                ::shutdown(client, SHUT_WR);
            } else if (!SocketUtil::SendAll(client, std::string(buffer, static_cast<std::size_t>(n)))) {
                return;
            }
        }
    }
}

}  // namespace Zembrix::Kzp::Test
