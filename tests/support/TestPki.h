#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "tls/OpenSSLPtr.h"

namespace Zembrix::Kzp::Test {

using KeyPtr = OpenSSL::EVP_PKEYPtr;
using CertPtr = OpenSSL::X509Ptr;
using CrlPtr = OpenSSL::X509_CRLPtr;

// One CRL distribution point of a certificate.
struct DistPoint {
    std::vector<std::string> uris;
    // Adds a directory name to the full name after the URIs.
    bool withDirName = false;
    // A name relative to the CRL issuer instead of a full name.
    std::optional<std::string> relativeName;
    // A point that names only its CRL issuer (no distribution point name).
    bool issuerOnly = false;

    static DistPoint Uris(std::vector<std::string> uris, bool withDirName = false) {
        DistPoint point;
        point.uris = std::move(uris);
        point.withDirName = withDirName;
        return point;
    }
    static DistPoint Relative(std::string name) {
        DistPoint point;
        point.relativeName = std::move(name);
        return point;
    }
    static DistPoint IssuerOnly() {
        DistPoint point;
        point.issuerOnly = true;
        return point;
    }
};

struct LeafOptions {
    std::string commonName = "localhost";
    std::vector<std::string> dnsNames = {"localhost"};
    std::vector<DistPoint> distPoints;
    long notBeforeOffset = -3600;  // seconds from now
    long notAfterOffset = 30L * 24 * 3600;
    bool selfSigned = false;

    LeafOptions& Names(std::string cn, std::vector<std::string> dns) {
        commonName = std::move(cn);
        dnsNames = std::move(dns);
        return *this;
    }
    LeafOptions& Points(std::vector<DistPoint> points) {
        distPoints = std::move(points);
        return *this;
    }
    LeafOptions& Validity(long notBefore, long notAfter) {
        notBeforeOffset = notBefore;
        notAfterOffset = notAfter;
        return *this;
    }
    LeafOptions& SelfSigned() {
        selfSigned = true;
        return *this;
    }
};

struct Leaf {
    KeyPtr key;
    CertPtr cert;
    long serial = 0;
    std::string CertPem() const;
    std::string KeyPem() const;
};

struct CrlOptions {
    std::vector<long> revokedSerials;
    long lastUpdateOffset = -3600;
    // Empty: the list has no nextUpdate.
    std::optional<long> nextUpdateOffset = 24L * 3600;
    // Signs with an unrelated key (same issuer name).
    bool signedByOtherKey = false;

    CrlOptions& Revoked(std::vector<long> serials) {
        revokedSerials = std::move(serials);
        return *this;
    }
    CrlOptions& Updates(long lastUpdate, std::optional<long> nextUpdate) {
        lastUpdateOffset = lastUpdate;
        nextUpdateOffset = nextUpdate;
        return *this;
    }
    CrlOptions& OtherKey() {
        signedByOtherKey = true;
        return *this;
    }
};

// A certificate authority made at test time: EC P-256 keys, key identifiers,
// key usage and critical basic constraints, so strict verification accepts it.
class TestPki {
public:
    explicit TestPki(const std::string& caName = "Ynx Test CA");

    X509* CaCert() const { return caCert_.get(); }
    EVP_PKEY* CaKey() const { return caKey_.get(); }
    std::string CaPem() const;

    Leaf MakeLeaf(const LeafOptions& options = {});
    CrlPtr MakeCrl(const CrlOptions& options = {}) const;

    static std::string CertToPem(X509* cert);
    static std::string KeyToPem(EVP_PKEY* key);
    static std::string CrlToDer(X509_CRL* crl);
    static std::string CrlToPem(X509_CRL* crl);
    static KeyPtr NewKey();

private:
    KeyPtr caKey_;
    CertPtr caCert_;
    long nextSerial_ = 2;
};

// A directory under the system's temporary directory, removed with its
// content on destruction.
class PkiTempDir {
public:
    PkiTempDir();
    ~PkiTempDir();
    PkiTempDir(const PkiTempDir&) = delete;
    PkiTempDir& operator=(const PkiTempDir&) = delete;

    const std::string& Path() const { return path_; }
    // Writes `content` to the file `name` in the directory; returns its path.
    std::string Write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

}  // namespace Zembrix::Kzp::Test
