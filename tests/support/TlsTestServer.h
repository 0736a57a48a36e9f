#pragma once
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "ThreadedListener.h"
#include "tls/OpenSSLPtr.h"

namespace Zembrix::Kzp::Test {

// A TLS server on 127.0.0.1 that answers every request with one fixed HTTP
// response and closes the connection. One connection at a time.
class TlsTestServer {
public:
    enum class Mode {
        Tls12,
        Tls13Only,
        // Accepts TCP connections and never answers the ClientHello.
        NeverHandshake,
    };

    TlsTestServer(X509* cert, EVP_PKEY* key, Mode mode = Mode::Tls12);
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    std::uint16_t Port() const { return listener_.Port(); }

    void SetResponse(int status, std::string body);
    // The next `count` connections are closed right after accept.
    void DropNextConnections(int count);
    int Connections() const;
    int Handshakes() const;
    // Waits (up to 10 seconds) until the server side of `count` handshakes has
    // completed; the client may finish its side first.
    bool AwaitHandshakes(int count) const;
    // The SNI name of each completed handshake.
    std::vector<std::string> ServerNames() const;
    // Every request as received (head and body).
    std::vector<std::string> Requests() const;

private:
    bool Admit();
    ThreadedListener::Ending Serve(int fd);
    void Handle(int fd);

    OpenSSL::SSL_CTXPtr ctx_;
    Mode mode_;
    mutable std::mutex mutex_;
    std::mutex serveMutex_;  // one connection served at a time
    mutable std::condition_variable handshaken_;
    int status_ = 200;
    std::string body_ = "hello";
    int connections_ = 0;
    int dropNext_ = 0;
    int handshakes_ = 0;
    std::vector<std::string> serverNames_;
    std::vector<std::string> requests_;

    // Last: it stops before the context and the state its handlers use go.
    ThreadedListener listener_;
};

}  // namespace Zembrix::Kzp::Test
