/*
 * Runs a loopback HTTP server that answers each request target with a scripted status and body and
 * records every request header. Connections are handled one at a time under serveMutex_. The
 * answers, counts and raw headers sit under a separate mutex, shared with the test thread that
 * scripts and queries them. An unscripted target gets 404 with the body "not found".
 */
#include "CrlServer.h"

#include <sys/socket.h>
#include <sys/time.h>

#include "HttpTestServerSocket.h"

namespace Zembrix::Kzp::Test {

namespace {
const char* Reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        // Any other status gets the fixed reason "Status".
        default: return "Status";
    }
}
}  // namespace

CrlServer::CrlServer()
    : listener_("127.0.0.1", 16, [this](int fd) {
          // Holding this lock for the whole exchange serves connections one at a time.
          std::lock_guard serial(serveMutex_);
          Handle(fd);
          return ThreadedListener::Ending::Close;
      }) {}

CrlServer::~CrlServer() = default;

std::string CrlServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(listener_.Port()) + path;
}

void CrlServer::Serve(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mutex_);
    answers_[path] = Answer{status, std::move(body)};
}

int CrlServer::Requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto found = counts_.find(path);
    return found == counts_.end() ? 0 : found->second;
}

int CrlServer::TotalRequests() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(raw_.size());
}

std::vector<std::string> CrlServer::RawRequests() const {
    std::lock_guard lock(mutex_);
    return raw_;
}

void CrlServer::Handle(int fd) {
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string head;
    char buffer[4096];
    // Reads until the empty line or 64 KiB, and keeps any body bytes that arrived in the same
    // read.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return;
        }
        head.append(buffer, static_cast<std::size_t>(got));
    }
    const auto firstSpace = head.find(' ');
    const auto secondSpace = head.find(' ', firstSpace + 1);
    // The target is the text between the first two spaces: "GET /a.crl HTTP/1.1" gives "/a.crl". A
    // malformed line is counted under the empty target.
    const std::string target =
        firstSpace == std::string::npos || secondSpace == std::string::npos
            ? std::string()
            : head.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    Answer answer{404, "not found"};
    {
        std::lock_guard lock(mutex_);
        raw_.push_back(head);
        ++counts_[target];
        if (const auto found = answers_.find(target); found != answers_.end()) {
            answer = found->second;
        }
    }
    // The reply always carries Content-Length and Connection: close, so the client can read the
    // body and expect the connection to end.
    std::string response = "HTTP/1.1 " + std::to_string(answer.status) + " " + Reason(answer.status) +
                           "\r\nContent-Length: " + std::to_string(answer.body.size()) +
                           "\r\nConnection: close\r\n\r\n" + answer.body;
    SocketUtil::SendAll(fd, response);
}

}  // namespace Zembrix::Kzp::Test
