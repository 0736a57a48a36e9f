#pragma once
#include <string>
#include <vector>

#include <openssl/types.h>

namespace Zembrix::Kzp::OpenSSL {

inline constexpr const char* CA_CERT_BUNDLE_FILENAME = "cert_bundle.pem";

// The CA bundle of this unit, computed on the first call that succeeds.
const std::string& DefaultCACertificateBundlePath();

// Puts the agent's TLS client policy on a context it does not own. Every
// configuring call returns the configurator so that calls chain.
class SslCtxConfigurator {
public:
    explicit SslCtxConfigurator(SSL_CTX* ctx);

    // Trusted certificates come from the CA bundle alone.
    const SslCtxConfigurator& UseSystemCACertificates() const;
    const SslCtxConfigurator& SetCipherList(const std::vector<std::string>& ciphers) const;
    const SslCtxConfigurator& SetDefaultCipherList() const;
    // Peer verification against `host`, with revocation checks when the TLS
    // settings ask for them.
    const SslCtxConfigurator& EnableServerCertificateVerification(const std::string& host) const;

    // The file's bytes, or an empty text when it cannot be opened.
    static std::string LoadCertToMemory(const std::string& path);
    // Adds every certificate of the PEM text to the store; 0 or the error code.
    unsigned long ReadCertificateFromMemory(const std::string& pem) const;
    // The first call in the process reads `path` into memory; every later
    // context gets its certificates from that copy. Failures are only logged.
    const SslCtxConfigurator& UseCACertificateBundle(const std::string& path) const;
    const SslCtxConfigurator& UseDefaultCACertificateBundle() const;

private:
    SSL_CTX* ctx_;
};

class SslConfigurator {
public:
    explicit SslConfigurator(SSL* ssl);

    const SslConfigurator& UseSNI(const std::string& host) const;

private:
    SSL* ssl_;
};

}  // namespace Zembrix::Kzp::OpenSSL
