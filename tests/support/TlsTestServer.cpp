#include "TlsTestServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace Zembrix::Kzp::Test {

namespace {
int ListenLoopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket failed");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

std::size_t ContentLength(const std::string& head) {
    std::string lower;
    for (const char c : head) {
        lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) {
        return 0;
    }
    return static_cast<std::size_t>(std::strtoul(lower.c_str() + at + 17, nullptr, 10));
}
}  // namespace

TlsTestServer::TlsTestServer(X509* cert, EVP_PKEY* key, Mode mode) : mode_(mode) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate(ctx_, cert) != 1 || SSL_CTX_use_PrivateKey(ctx_, key) != 1) {
        SSL_CTX_free(ctx_);
        throw std::runtime_error("TLS test server: cannot set up the context");
    }
    if (mode == Mode::Tls13Only) {
        SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    } else {
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    }
    listenFd_ = ListenLoopback(port_);
    if (::pipe2(wakeFds_, O_CLOEXEC) != 0) {
        ::close(listenFd_);
        SSL_CTX_free(ctx_);
        throw std::runtime_error("pipe failed");
    }
    thread_ = std::thread([this] { Run(); });
}

TlsTestServer::~TlsTestServer() {
    const char stop = 'x';
    [[maybe_unused]] const auto written = ::write(wakeFds_[1], &stop, 1);
    thread_.join();
    for (const int fd : heldFds_) {
        ::close(fd);
    }
    ::close(listenFd_);
    ::close(wakeFds_[0]);
    ::close(wakeFds_[1]);
    SSL_CTX_free(ctx_);
}

void TlsTestServer::SetResponse(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
}

void TlsTestServer::DropNextConnections(int count) {
    std::lock_guard lock(mutex_);
    dropNext_ = count;
}

int TlsTestServer::Connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

int TlsTestServer::Handshakes() const {
    std::lock_guard lock(mutex_);
    return handshakes_;
}

bool TlsTestServer::AwaitHandshakes(int count) const {
    std::unique_lock lock(mutex_);
    return handshaken_.wait_for(lock, std::chrono::seconds(10), [&] { return handshakes_ >= count; });
}

std::vector<std::string> TlsTestServer::ServerNames() const {
    std::lock_guard lock(mutex_);
    return serverNames_;
}

std::vector<std::string> TlsTestServer::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void TlsTestServer::Run() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            continue;
        }
        if (fds[1].revents != 0) {
            return;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        bool drop = false;
        {
            std::lock_guard lock(mutex_);
            ++connections_;
            if (dropNext_ > 0) {
                --dropNext_;
                drop = true;
            }
        }
        if (drop) {
            ::close(fd);
            continue;
        }
        if (mode_ == Mode::NeverHandshake) {
            heldFds_.push_back(fd);
            continue;
        }
        Handle(fd);
        ::close(fd);
    }
}

void TlsTestServer::Handle(int fd) {
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
        ERR_clear_error();
        SSL_free(ssl);
        return;
    }
    std::string request;
    std::string body;
    int status = 0;
    {
        std::lock_guard lock(mutex_);
        ++handshakes_;
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        serverNames_.emplace_back(name != nullptr ? name : "");
        status = status_;
        body = body_;
    }
    handshaken_.notify_all();
    char buffer[4096];
    std::size_t headEnd = std::string::npos;
    while (headEnd == std::string::npos || request.size() < headEnd + 4 + ContentLength(request.substr(0, headEnd))) {
        const int got = SSL_read(ssl, buffer, sizeof buffer);
        if (got <= 0) {
            ERR_clear_error();
            SSL_free(ssl);
            return;
        }
        request.append(buffer, static_cast<std::size_t>(got));
        headEnd = request.find("\r\n\r\n");
    }
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    const std::string response = "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    SSL_write(ssl, response.data(), static_cast<int>(response.size()));
    SSL_shutdown(ssl);
    ERR_clear_error();
    SSL_free(ssl);
}

}  // namespace Zembrix::Kzp::Test
