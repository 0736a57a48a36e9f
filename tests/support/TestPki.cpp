/*
 * Builds a throwaway PKI for tests with OpenSSL: a self-signed P-256 CA, leaf certificates it
 * signs (or that sign themselves), and CRLs with chosen times and revoked serials, plus PEM and
 * DER encoders and a temporary directory to write them into. TestPki holds the CA key and
 * certificate. MakeLeaf hands out serials from nextSerial_ and records each one in the Leaf, so a
 * later CRL can revoke that leaf by number. Every OpenSSL failure ends in Fail, which throws
 * std::runtime_error carrying the earliest queued OpenSSL error text.
 */
#include "TestPki.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <boost/filesystem.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace Zembrix::Kzp::Test {

namespace {

// ERR_get_error takes the earliest entry from OpenSSL's per-thread error queue; text longer than
// the 256-byte buffer is truncated.
[[noreturn]] void Fail(const std::string& what) {
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    throw std::runtime_error("test PKI: " + what + ": " + text);
}

// The OpenSSL calls checked here signal success with a positive value, so zero and negative
// results both count as failure.
void Check(int result, const std::string& what) {
    if (result <= 0) {
        Fail(what);
    }
}


// BIO_get_mem_data only points into the memory BIO's buffer, so the string copies it and stays
// valid after the BIO is freed.
std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// The caller owns the returned name. A length of -1 means the text is NUL-terminated, and position
// -1 appends, so O comes before CN.
X509_NAME* MakeName(const std::string& commonName) {
    X509_NAME* name = X509_NAME_new();
    Check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Ynx Tests"), -1,
                                     -1, 0),
          "name O");
    Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0),
          "name CN");
    return name;
}

// Putting both certificates in the context lets "hash" and "keyid:always" derive the subject and
// authority key identifiers; a self-signed certificate passes itself as issuer. X509_add_ext
// stores a copy, so the extension is freed whether or not adding succeeded.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) {
        Fail("extension " + value);
    }
    const int added = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    Check(added, "add extension");
}

// set0 hands the string to the general name, and the caller owns the result.
GENERAL_NAME* UriName(const std::string& uri) {
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    ASN1_STRING_set(text, uri.data(), static_cast<int>(uri.size()));
    GENERAL_NAME_set0_value(name, GEN_URI, text);
    return name;
}

// Each DistPoint becomes one DIST_POINT, checked in this order: issuerOnly gives only a cRLIssuer
// directory name, relativeName gives one CN relative to the CRL issuer, and otherwise a full name
// lists each URI and then, optionally, a directory name. For example, two URIs with withDirName
// give three general names.
void AddDistPoints(X509* cert, const std::vector<DistPoint>& points) {
    CRL_DIST_POINTS* list = sk_DIST_POINT_new_null();
    for (const auto& spec : points) {
        DIST_POINT* point = DIST_POINT_new();
        if (spec.issuerOnly) {
            point->CRLissuer = sk_GENERAL_NAME_new_null();
            GENERAL_NAME* dir = GENERAL_NAME_new();
            GENERAL_NAME_set0_value(dir, GEN_DIRNAME, MakeName("CRL Issuer"));
            sk_GENERAL_NAME_push(point->CRLissuer, dir);
        } else if (spec.relativeName) {
            point->distpoint = DIST_POINT_NAME_new();
            // In DIST_POINT_NAME, type 1 selects the relative-name branch and type 0 the full-name
            // list.
            point->distpoint->type = 1;
            point->distpoint->name.relativename = sk_X509_NAME_ENTRY_new_null();
            X509_NAME_ENTRY* entry = X509_NAME_ENTRY_create_by_txt(
                nullptr, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(spec.relativeName->c_str()), -1);
            sk_X509_NAME_ENTRY_push(point->distpoint->name.relativename, entry);
        } else {
            point->distpoint = DIST_POINT_NAME_new();
            point->distpoint->type = 0;
            point->distpoint->name.fullname = sk_GENERAL_NAME_new_null();
            for (const auto& uri : spec.uris) {
                sk_GENERAL_NAME_push(point->distpoint->name.fullname, UriName(uri));
            }
            if (spec.withDirName) {
                GENERAL_NAME* dir = GENERAL_NAME_new();
                GENERAL_NAME_set0_value(dir, GEN_DIRNAME, MakeName("Directory"));
                sk_GENERAL_NAME_push(point->distpoint->name.fullname, dir);
            }
        }
        sk_DIST_POINT_push(list, point);
    }
    // The stack is encoded into the certificate, which is why it is freed here before the result
    // is checked. ADD_DEFAULT fails when the certificate already has this extension.
    const int added = X509_add1_ext_i2d(cert, NID_crl_distribution_points, list, 0, X509V3_ADD_DEFAULT);
    CRL_DIST_POINTS_free(list);
    Check(added, "distribution points");
}

}  // namespace

// Throws rather than returning an empty KeyPtr, so every key handed out is usable.
KeyPtr TestPki::NewKey() {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) {
        Fail("key");
    }
    return key;
}

// The CA gets serial 1 and is its own issuer. Its validity runs from a day ago (-24 × 3600 =
// -86400 s) to a year ahead, so small clock differences do not matter. The set calls copy the
// name, so it is freed right after. Extensions are added before X509_sign because the signature
// covers them.
TestPki::TestPki(const std::string& caName) : caKey_(NewKey()), caCert_(X509_new()) {
    X509* ca = caCert_.get();
    Check(X509_set_version(ca, X509_VERSION_3), "version");
    Check(ASN1_INTEGER_set(X509_get_serialNumber(ca), 1), "serial");
    X509_NAME* name = MakeName(caName);
    X509_set_subject_name(ca, name);
    X509_set_issuer_name(ca, name);
    X509_NAME_free(name);
    X509_gmtime_adj(X509_getm_notBefore(ca), -24L * 3600);
    X509_gmtime_adj(X509_getm_notAfter(ca), 365L * 24 * 3600);
    Check(X509_set_pubkey(ca, caKey_.get()), "pubkey");
    AddExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExt(ca, ca, NID_subject_key_identifier, "hash");
    AddExt(ca, ca, NID_authority_key_identifier, "keyid:always");
    Check(X509_sign(ca, caKey_.get(), EVP_sha256()), "sign CA");
}

std::string TestPki::CaPem() const { return CertToPem(caCert_.get()); }

// notBeforeOffset and notAfterOffset are seconds from now, so a negative notAfterOffset gives an
// expired certificate. With selfSigned, the leaf's own key signs it and its authority key
// identifier points at itself; otherwise the CA signs it.
Leaf TestPki::MakeLeaf(const LeafOptions& options) {
    Leaf leaf;
    leaf.key = NewKey();
    leaf.cert.reset(X509_new());
    leaf.serial = nextSerial_++;
    X509* cert = leaf.cert.get();
    Check(X509_set_version(cert, X509_VERSION_3), "version");
    Check(ASN1_INTEGER_set(X509_get_serialNumber(cert), leaf.serial), "serial");
    X509_NAME* subject = MakeName(options.commonName);
    X509_set_subject_name(cert, subject);
    X509_set_issuer_name(cert, options.selfSigned ? subject : X509_get_subject_name(caCert_.get()));
    X509_NAME_free(subject);
    X509_gmtime_adj(X509_getm_notBefore(cert), options.notBeforeOffset);
    X509_gmtime_adj(X509_getm_notAfter(cert), options.notAfterOffset);
    Check(X509_set_pubkey(cert, leaf.key.get()), "pubkey");
    X509* issuer = options.selfSigned ? cert : caCert_.get();
    AddExt(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert, issuer, NID_key_usage, "critical,digitalSignature");
    AddExt(cert, issuer, NID_ext_key_usage, "serverAuth");
    AddExt(cert, issuer, NID_subject_key_identifier, "hash");
    AddExt(cert, issuer, NID_authority_key_identifier, "keyid:always");
    if (!options.dnsNames.empty()) {
        std::string names;
        for (const auto& dns : options.dnsNames) {
            // For example, {"a.test", "b.test"} gives "DNS:a.test,DNS:b.test".
            names += (names.empty() ? "DNS:" : ",DNS:") + dns;
        }
        AddExt(cert, issuer, NID_subject_alt_name, names);
    }
    if (!options.distPoints.empty()) {
        AddDistPoints(cert, options.distPoints);
    }
    Check(X509_sign(cert, options.selfSigned ? leaf.key.get() : caKey_.get(), EVP_sha256()), "sign leaf");
    return leaf;
}

// Builds a version-2 CRL under the CA's subject name. The update times are offsets in seconds from
// now, and nextUpdate is left out when no offset is set. Each listed serial is revoked with a date
// 600 s in the past.
CrlPtr TestPki::MakeCrl(const CrlOptions& options) const {
    CrlPtr crl(X509_CRL_new());
    X509_CRL* list = crl.get();
    Check(X509_CRL_set_version(list, X509_CRL_VERSION_2), "crl version");
    Check(X509_CRL_set_issuer_name(list, X509_get_subject_name(caCert_.get())), "crl issuer");
    ASN1_TIME* lastUpdate = X509_gmtime_adj(nullptr, options.lastUpdateOffset);
    X509_CRL_set1_lastUpdate(list, lastUpdate);
    ASN1_TIME_free(lastUpdate);
    if (options.nextUpdateOffset) {
        ASN1_TIME* nextUpdate = X509_gmtime_adj(nullptr, *options.nextUpdateOffset);
        X509_CRL_set1_nextUpdate(list, nextUpdate);
        ASN1_TIME_free(nextUpdate);
    }
    for (const long serial : options.revokedSerials) {
        X509_REVOKED* revoked = X509_REVOKED_new();
        ASN1_INTEGER* number = ASN1_INTEGER_new();
        ASN1_INTEGER_set(number, serial);
        X509_REVOKED_set_serialNumber(revoked, number);
        ASN1_INTEGER_free(number);
        ASN1_TIME* when = X509_gmtime_adj(nullptr, -600);
        X509_REVOKED_set_revocationDate(revoked, when);
        ASN1_TIME_free(when);
        X509_CRL_add0_revoked(list, revoked);
    }
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // A context holding the CA certificate and this CRL lets keyid:always take the CA's subject
    // key identifier.
    X509V3_set_ctx(&ctx, caCert_.get(), nullptr, nullptr, list, 0);
    X509_EXTENSION* akid = X509V3_EXT_conf_nid(nullptr, &ctx, NID_authority_key_identifier, "keyid:always");
    if (akid == nullptr) {
        Fail("crl akid");
    }
    X509_CRL_add_ext(list, akid, -1);
    X509_EXTENSION_free(akid);
    ASN1_INTEGER* crlNumber = ASN1_INTEGER_new();
    ASN1_INTEGER_set(crlNumber, 1);
    // Every CRL made here carries CRL number 1.
    X509_CRL_add1_ext_i2d(list, NID_crl_number, crlNumber, 0, 0);
    ASN1_INTEGER_free(crlNumber);
    // Sorting happens before signing, because the signature covers the revoked list in its encoded
    // order.
    X509_CRL_sort(list);
    // With signedByOtherKey, a fresh key signs the CRL, so it still names the CA as issuer but
    // fails verification against the CA's key.
    KeyPtr other = options.signedByOtherKey ? NewKey() : nullptr;
    Check(X509_CRL_sign(list, other ? other.get() : caKey_.get(), EVP_sha256()), "sign crl");
    return crl;
}

std::string TestPki::CertToPem(X509* cert) {
    OpenSSL::BIOPtr bio(BIO_new(BIO_s_mem()));
    Check(PEM_write_bio_X509(bio.get(), cert), "cert pem");
    return BioText(bio.get());
}

std::string TestPki::KeyToPem(EVP_PKEY* key) {
    OpenSSL::BIOPtr bio(BIO_new(BIO_s_mem()));
    Check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), "key pem");
    return BioText(bio.get());
}

std::string TestPki::CrlToDer(X509_CRL* crl) {
    unsigned char* der = nullptr;
    // Because der starts out null, i2d allocates the buffer; it is copied into a string and
    // released with OPENSSL_free.
    const int length = i2d_X509_CRL(crl, &der);
    Check(length, "crl der");
    std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return bytes;
}

std::string TestPki::CrlToPem(X509_CRL* crl) {
    OpenSSL::BIOPtr bio(BIO_new(BIO_s_mem()));
    Check(PEM_write_bio_X509_CRL(bio.get(), crl), "crl pem");
    return BioText(bio.get());
}

std::string Leaf::CertPem() const { return TestPki::CertToPem(cert.get()); }
std::string Leaf::KeyPem() const { return TestPki::KeyToPem(key.get()); }

// unique_path replaces each % with a random hex digit, giving every PkiTempDir its own directory.
PkiTempDir::PkiTempDir() {
    const auto base = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("ynx-pki-%%%%-%%%%-%%%%");
    boost::filesystem::create_directories(base);
    path_ = base.string();
}

// Removes the directory with everything written into it; errors are ignored so that destruction
// never throws.
PkiTempDir::~PkiTempDir() {
    boost::system::error_code ec;
    boost::filesystem::remove_all(path_, ec);
}

// Creates or truncates name under the directory and writes the bytes unchanged, because the stream
// is binary. It returns the full path and throws if the stream fails.
std::string PkiTempDir::Write(const std::string& name, const std::string& content) const {
    const std::string path = (boost::filesystem::path(path_) / name).string();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
    return path;
}

}  // namespace Zembrix::Kzp::Test
