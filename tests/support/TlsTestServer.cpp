#include "TlsTestServer.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "HttpTestServerSocket.h"

namespace Zembrix::Kzp::Test {

namespace {
SSL_CTX* MakeContext(X509* cert, EVP_PKEY* key, TlsTestServer::Mode mode) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
        SSL_CTX_free(ctx);
        throw std::runtime_error("TLS test server: cannot set up the context");
    }
    // Tls13Only raises the floor to TLS 1.3; the other modes set a floor of TLS 1.2 and leave TLS
    // 1.3 available.
    SSL_CTX_set_min_proto_version(ctx, mode == TlsTestServer::Mode::Tls13Only ? TLS1_3_VERSION : TLS1_2_VERSION);
    return ctx;
}

// Lowercasing ASCII makes the header name match in any case. The leading CRLF keeps the request
// line from matching, and 17 is the needle's length. For "POST / HTTP/1.1\r\nContent-Length: 5"
// the result is 5; without the header it is 0.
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

// listener_ is built last, so its threads start only once the context and state exist.
TlsTestServer::TlsTestServer(X509* cert, EVP_PKEY* key, Mode mode)
    : ctx_(MakeContext(cert, key, mode)),
      mode_(mode),
      listener_(
          "127.0.0.1", 16, [this](int fd) { return Serve(fd); }, [this](int) { return Admit(); }) {}

TlsTestServer::~TlsTestServer() = default;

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

// Dropped connections are counted too, so Connections() can exceed Handshakes().
bool TlsTestServer::Admit() {
    std::lock_guard lock(mutex_);
    ++connections_;
    if (dropNext_ > 0) {
        --dropNext_;
        return false;
    }
    return true;
}

// In NeverHandshake mode the handler waits only on the stop pipe, so the ClientHello stays unread
// until Stop() begins.
ThreadedListener::Ending TlsTestServer::Serve(int fd) {
    if (mode_ == Mode::NeverHandshake) {
        // Hold the connection, unread, until the server stops.
        SocketUtil::WaitReadable(listener_.StopFd(), -1);
    } else {
        // serveMutex_ lets only one connection be handled at once; later connections wait here
        // after being accepted.
        std::lock_guard serial(serveMutex_);
        Handle(fd);
    }
    return ThreadedListener::Ending::Close;
}

void TlsTestServer::Handle(int fd) {
    // The 5-second receive timeout makes SSL_accept and SSL_read fail on a silent client instead
    // of blocking this thread.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    SSL* ssl = SSL_new(ctx_.get());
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
        // A handshake without SNI records an empty string, so ServerNames() keeps one entry per
        // handshake.
        serverNames_.emplace_back(name != nullptr ? name : "");
        // The response is copied under the lock, so a SetResponse() during this connection cannot
        // change what is sent.
        status = status_;
        body = body_;
    }
    handshaken_.notify_all();
    char buffer[4096];
    std::size_t headEnd = std::string::npos;
    // Reads until the head's CRLFCRLF is seen and head, separator and body are all in. A head
    // ending at index 40 with Content-Length 5 needs 49 bytes.
    while (headEnd == std::string::npos || request.size() < headEnd + 4 + ContentLength(request.substr(0, headEnd))) {
        const int got = SSL_read(ssl, buffer, sizeof buffer);
        // A failed read or a closed peer drops the connection without recording a request.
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
    // Sends close_notify; the listener then shuts down and closes the socket for Ending::Close.
    SSL_shutdown(ssl);
    ERR_clear_error();
    SSL_free(ssl);
}

}  // namespace Zembrix::Kzp::Test
