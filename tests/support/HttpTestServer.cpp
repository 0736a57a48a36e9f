/*
 * Implements the scripted server. The listener hands each accepted connection to Serve, which
 * takes a copy of the mode and reads one request through ReadRequest, using DecodeChunked for
 * chunked bodies. It then picks a reply under the mutex and sends it, dribbles it, holds the
 * connection or drops it. The setters and the test-side queries share one mutex. changed_ wakes
 * WaitForRequests and WaitForConnections whenever a connection is counted or a complete request is
 * recorded. The mode is read before the request arrives and the reply is chosen after it, so
 * settings changed in between split across the two.
 */
#include "HttpTestServer.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <thread>

#include "HttpTestServerSocket.h"

namespace Zembrix::Kzp::Test {

namespace {

// Lower-cases each byte through unsigned char, because std::tolower on a negative char is
// undefined; strings of different lengths never match.
bool EqualsNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Decodes a chunked body from `data`, calling `receiveMore` to append bytes
// to it until the last chunk and the trailer section have arrived. False on a
// malformed body or when the peer stops sending first.
bool DecodeChunked(std::string& data, std::string& body, const std::function<bool()>& receiveMore) {
    // pos marks the first unconsumed byte of data; line() reads from it and moves it past each
    // CRLF it finds.
    std::size_t pos = 0;
    const auto line = [&](std::string& text) {
        std::size_t end;
        // The search starts from pos again after every receive, so a CRLF split across two
        // receives is still found.
        while ((end = data.find("\r\n", pos)) == std::string::npos) {
            if (!receiveMore()) {
                return false;
            }
        }
        text = data.substr(pos, end - pos);
        pos = end + 2;
        return true;
    };
    for (;;) {
        std::string sizeLine;
        if (!line(sizeLine)) {
            return false;
        }
        std::size_t size = 0;
        std::size_t digits = 0;
        // Hex digits are read up to the first non-hex character, so a chunk extension is ignored:
        // "1a;name=v" gives size 26.
        for (; digits < sizeLine.size() && std::isxdigit(static_cast<unsigned char>(sizeLine[digits])); ++digits) {
            const int c = std::tolower(static_cast<unsigned char>(sizeLine[digits]));
            size = size * 16 + static_cast<std::size_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        // More than 8 digits is refused, which caps a chunk at 0xFFFFFFFF bytes and keeps size
        // from wrapping.
        if (digits == 0 || digits > 8) {
            return false;
        }
        if (size == 0) {
            break;
        }
        // Waits for the whole chunk plus its closing CRLF; for size 26 at pos 4, data must hold at
        // least 32 bytes.
        while (data.size() < pos + size + 2) {
            if (!receiveMore()) {
                return false;
            }
        }
        if (data.compare(pos + size, 2, "\r\n") != 0) {
            return false;
        }
        body.append(data, pos, size);
        pos += size + 2;
    }
    // Trailer fields, if any, up to the empty line.
    for (std::string trailer = "x"; !trailer.empty();) {
        if (!line(trailer)) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string HttpTestServer::Request::Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (EqualsNoCase(key, name)) {
            return value;
        }
    }
    return {};
}

bool HttpTestServer::Request::HasHeader(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return EqualsNoCase(h.first, name); });
}

// The second callback counts each accepted connection under the mutex and wakes
// WaitForConnections; it always returns true.
HttpTestServer::HttpTestServer(const std::string& address)
    : address_(address),
      listener_(
          address, 64, [this](int fd) { return Serve(fd); },
          [this](int) {
              std::lock_guard lock(mutex_);
              ++connections_;
              changed_.notify_all();
              return true;
          }) {}

HttpTestServer::~HttpTestServer() = default;

void HttpTestServer::SetMode(Mode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
}

void HttpTestServer::SetReply(Reply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
}

void HttpTestServer::QueueReply(Reply reply) {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(reply));
}

void HttpTestServer::SetRawReply(std::string bytes) {
    std::lock_guard lock(mutex_);
    rawReply_ = std::move(bytes);
}

void HttpTestServer::SetDribbleDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    dribbleDelay_ = delay;
}

std::size_t HttpTestServer::ConnectionCount() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

std::vector<HttpTestServer::Request> HttpTestServer::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool HttpTestServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate is rechecked on every wake-up, so spurious wake-ups are harmless; the result
    // is false only when the timeout passes with fewer than count requests recorded.
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool HttpTestServer::WaitForConnections(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return connections_ >= count; });
}

std::string HttpTestServer::Serialize(const Reply& reply) {
    // For example, status 404, reason "Not Found" and body "abc" give "HTTP/1.1 404 Not
    // Found\r\nContent-Length: 3\r\n\r\nabc"; the reply's own headers go out first, in stored
    // order.
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    for (const auto& [name, value] : reply.headers) {
        out += name + ": " + value + "\r\n";
    }
    // With contentLength false, and no framing among the reply's own headers, the client can find
    // the body's end only when the connection closes.
    if (reply.contentLength) {
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    out += "\r\n";
    out += reply.body;
    return out;
}

void HttpTestServer::HoldUntilStopped(int fd) {
    // Wait for the stop signal; the peer closing its side also ends the hold.
    char sink[4096];
    // WaitReadable returns false once stop is signalled; recv returning 0 on peer close, or an
    // error, ends the hold too. Received bytes are discarded.
    while (SocketUtil::WaitReadable(fd, listener_.StopFd())) {
        const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n <= 0) {
            return;
        }
    }
}

bool HttpTestServer::ReadRequest(int fd, Request& request) {
    std::string data;
    char chunk[4096];
    std::size_t headerEnd = std::string::npos;
    // Reads in 4 KiB pieces until the blank line after the headers arrives; anything read past it
    // already belongs to the body.
    while (headerEnd == std::string::npos) {
        if (!SocketUtil::WaitReadable(fd, listener_.StopFd())) {
            return false;
        }
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return false;
        }
        data.append(chunk, static_cast<std::size_t>(n));
        headerEnd = data.find("\r\n\r\n");
    }
    // raw keeps the CRLF pair that ends the header block.
    request.raw = data.substr(0, headerEnd + 4);
    std::size_t lineEnd = data.find("\r\n");
    const std::string requestLine = data.substr(0, lineEnd);
    const auto firstBlank = requestLine.find(' ');
    const auto secondBlank = requestLine.find(' ', firstBlank + 1);
    request.method = requestLine.substr(0, firstBlank);
    request.target = requestLine.substr(firstBlank + 1, secondBlank - firstBlank - 1);
    // Without a second blank, version stays empty and target runs to the end of the line.
    request.version = secondBlank == std::string::npos ? "" : requestLine.substr(secondBlank + 1);
    std::size_t pos = lineEnd + 2;
    while (pos < headerEnd) {
        const auto end = data.find("\r\n", pos);
        const std::string line = data.substr(pos, end - pos);
        const auto colon = line.find(':');
        // A line without a colon becomes a field named by the whole line, with an empty value;
        // only leading blanks and tabs are stripped from values, and trailing ones stay.
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        request.headers.emplace_back(line.substr(0, colon), value);
        pos = end + 2;
    }
    // Bytes that arrived together with the header block seed the body.
    std::string rest = data.substr(headerEnd + 4);
    const auto receiveMore = [&] {
        if (!SocketUtil::WaitReadable(fd, listener_.StopFd())) {
            return false;
        }
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return false;
        }
        rest.append(chunk, static_cast<std::size_t>(n));
        return true;
    };
    // Chunked encoding is checked first, so a Content-Length sent alongside it is ignored.
    if (EqualsNoCase(request.Header("Transfer-Encoding"), "chunked")) {
        return DecodeChunked(rest, request.body, receiveMore);
    }
    // Without Content-Length, the body is only what arrived together with the header block.
    std::size_t length = 0;
    if (request.HasHeader("Content-Length")) {
        length = std::stoul(request.Header("Content-Length"));
    }
    while (rest.size() < length) {
        if (!receiveMore()) {
            return false;
        }
    }
    // All of rest becomes the body, including any bytes received beyond length.
    request.body = std::move(rest);
    return true;
}

ThreadedListener::Ending HttpTestServer::Serve(int fd) {
    // Copied under the lock, so a concurrent SetMode cannot change the behaviour partway through
    // this connection.
    Mode mode;
    {
        std::lock_guard lock(mutex_);
        mode = mode_;
    }
    if (mode == Mode::StopReading) {
        // Shrinks this connection's receive buffer and never reads from it, so the peer's data
        // backs up quickly. The thread blocks until the listener's stop descriptor becomes
        // readable.
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        SocketUtil::WaitReadable(listener_.StopFd(), -1);
    } else {
        Request request;
        // A request cut short by stop or by peer close is neither recorded nor answered; the
        // connection is just closed.
        const bool complete = ReadRequest(fd, request);
        std::string bytes;
        std::chrono::milliseconds delay{};
        {
            std::lock_guard lock(mutex_);
            if (complete) {
                requests_.push_back(request);
                changed_.notify_all();
            }
            Reply reply = reply_;
            // A queued reply is used once and removed; the default reply is copied, so it stays
            // for later connections.
            if (!queued_.empty()) {
                reply = std::move(queued_.front());
                queued_.pop_front();
            }
            if (mode == Mode::OversizedHeader) {
                // 9000 bytes already exceeds the 8 KiB named for this mode, before counting the
                // other headers.
                reply.headers.emplace_back("X-Oversized", std::string(9000, 'a'));
            }
            // A raw reply replaces the composed bytes entirely. The queued reply is still consumed
            // and the oversized header still built, but neither is sent.
            bytes = rawReply_.empty() ? Serialize(reply) : rawReply_;
            delay = dribbleDelay_;
        }
        if (complete) {
            switch (mode) {
                case Mode::Answer:
                case Mode::OversizedHeader:
                    SocketUtil::SendAll(fd, bytes);
                    break;
                case Mode::Dribble:
                    // Each byte goes out in its own send followed by the delay. Sending stops
                    // early when the listener is stopping or the peer no longer accepts data.
                    for (const char c : bytes) {
                        if (listener_.Stopping() || !SocketUtil::SendAll(fd, std::string(1, c))) {
                            break;
                        }
                        std::this_thread::sleep_for(delay);
                    }
                    break;
                case Mode::NeverAnswer:
                    HoldUntilStopped(fd);
                    break;
                case Mode::Reset:
                    // Leaves before the normal Close, so the listener ends this connection as
                    // Ending::Reset.
                    return ThreadedListener::Ending::Reset;
                case Mode::CloseWithoutAnswer:
                case Mode::StopReading:
                    break;
            }
        }
    }
    return ThreadedListener::Ending::Close;
}

}  // namespace Zembrix::Kzp::Test
