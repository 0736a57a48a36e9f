/*
 * Applies the agent's TLS client policy to an OpenSSL context and connection: cipher list, trusted
 * CA certificates, hostname and chain verification, and CRL lookup for revocation checks. The
 * configurator holds only the raw context pointer, and each configuring call changes the context
 * and returns the configurator so that calls chain. Verification installs two callbacks that the
 * library calls later, during each handshake. One logs every failed chain check and decides from
 * the current settings whether to accept it. The other fetches CRLs from the certificate's
 * distribution points through a process-wide CRL provider.
 */
#include "tls/SslCtxConfigurator.h"

#include <array>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "configuration/UnitInfo.h"
#include "logger/Log.h"
#include "tls/CRLProvider.h"
#include "tls/OpenSSLConfig.h"
#include "tls/OpenSSLException.h"
#include "tls/OpenSSLPtr.h"
#include "tls/X509Utils.h"

namespace Zembrix::Kzp::OpenSSL {

namespace {
constexpr const char* kChannel = "SslCtxConfigurator";
constexpr const char* kBundleDirectory = "/var/lib/Zembrix/CurlCaCertificates";

// The configuration is read on every call, so the callbacks below see the settings in force at
// handshake time, not the ones in force when the context was configured.
Config CurrentSettings() { return GetConfig(); }

// The bundle lies in a fixed directory, except for the emergency-updater unit, which looks beside
// its own executable. With the executable at /opt/u/bin/tool, the result is
// /opt/u/bin/cert_bundle.pem. The executable's path comes from the /proc/self/exe link, and a
// failed read throws instead of falling back to the fixed directory.
std::string InitCertBundlePath() {
    boost::filesystem::path directory(kBundleDirectory);
    if (UnitInfo::GetInstance().GetUnitName() == "emergency-updater") {
        boost::system::error_code ec;
        const boost::filesystem::path executable = boost::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) {
            throw boost::system::system_error(ec, "location() failed");
        }
        directory = executable.parent_path();
    }
    return (directory / CA_CERT_BUNDLE_FILENAME).string();
}


// The library calls this once for every failed check of the peer's chain.
// Nothing may be thrown back into the library: a failure here refuses.
int openssl_callback(int preverified, X509_STORE_CTX* ctx) {
    // A nonzero value means this check passed; it is returned untouched, so only failures are
    // logged.
    if (preverified != 0) {
        return preverified;
    }
    try {
        // Zero-filled, so the log shows empty names when there is no current certificate.
        std::array<char, 1024> subject{};
        std::array<char, 1024> issuer{};
        if (X509* cert = X509_STORE_CTX_get_current_cert(ctx)) {
            X509_NAME_oneline(X509_get_subject_name(cert), subject.data(), static_cast<int>(subject.size()));
            X509_NAME_oneline(X509_get_issuer_name(cert), issuer.data(), static_cast<int>(issuer.size()));
        }
        const int depth = X509_STORE_CTX_get_error_depth(ctx);
        const int error = X509_STORE_CTX_get_error(ctx);
        KZP_LOG(kChannel, Zembrix::Kzp::error)
            << "Certificate verification failed: subject [" << subject.data() << "], issuer [" << issuer.data()
            << "], depth [" << depth << "], "
            << "error [" << error << "] -- " << X509_verify_cert_error_string(error);
        // A failed check is accepted (1) only when verification is disabled in the settings;
        // otherwise 0 ends the handshake with this error.
        return CurrentSettings().certificate_verification.disable_verification ? 1 : 0;
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, Zembrix::Kzp::error) << "Refusing the certificate: " << e.what();
    } catch (...) {
        KZP_LOG(kChannel, Zembrix::Kzp::error) << "Refusing the certificate: unknown failure";
    }
    return 0;
}

// The store's CRL lookup. Lists that cannot be had are simply missing from
// the result; the library then reports the certificate's CRL as unavailable,
// so revocation checking fails closed.
const X509_STORE_CTX_lookup_crls_fn LookupCRLs = [](const X509_STORE_CTX* constCtx,
                                                     const X509_NAME* /*issuerName*/) -> STACK_OF(X509_CRL) * {
    try {
        // Built on the first lookup and shared by every later lookup in the process.
        static const CRLProvider crlProvider;
        // The library hands out a const context, but reading the chain's
        // issuer needs its non-const check function; nothing is modified.
        auto* ctx = const_cast<X509_STORE_CTX*>(constCtx);
        X509* cert = X509_STORE_CTX_get_current_cert(ctx);
        if (cert == nullptr) {
            KZP_LOG(kChannel, warning) << "Couldn't lookup CRL list: current certificate is null";
            return nullptr;
        }
        const std::vector<std::string> urls = GetCRLDistributionPoints(cert);
        // A fetched list is kept only if its signature checks against the issuer of the
        // certificate being verified. The predicate captures ctx, so it is valid only during this
        // lookup.
        const CRLProvider::Predicate verify = [ctx](X509_CRL* crl) { return VerifyCRL(crl, ctx); };

        // Owns the lists until they are handed to the library; on an early return it frees
        // whatever was pushed.
        X509_CRLStackPtr stack(sk_X509_CRL_new_null());
        if (!stack) {
            return nullptr;
        }
        for (const auto& url : urls) {
            // A failing distribution point is skipped, so the remaining ones still get their
            // chance.
            try {
                X509_CRLPtr crl = crlProvider.GetCRL(url, verify);
                // Push returns the new count, which is nonzero on success, so ownership moves to
                // the stack only then. If the push fails, the smart pointer still frees the list.
                if (crl && sk_X509_CRL_push(stack.get(), crl.get()) != 0) {
                    crl.release();
                }
            } catch (const std::exception& e) {
                KZP_LOG(kChannel, warning) << "Couldn't lookup CRL of a distribution point: " << e.what();
            }
        }
        // The stack may be empty; the library takes ownership of it and of every list in it.
        return stack.release();
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, warning) << "Couldn't lookup CRL list: " << e.what();
    } catch (...) {
        KZP_LOG(kChannel, warning) << "Couldn't lookup CRL list: unknown failure";
    }
    return nullptr;
};
}  // namespace

const std::string& DefaultCACertificateBundlePath() {
    // A throwing initialiser leaves the static unset, so a failed attempt is
    // not remembered.
    static const std::string path = InitCertBundlePath();
    return path;
}

// The context is not owned and must outlive the configurator. A null one is refused here, so no
// later call has to check.
SslCtxConfigurator::SslCtxConfigurator(SSL_CTX* ctx) : ctx_(ctx) {
    if (ctx_ == nullptr) {
        throw std::invalid_argument("SSL_CTX is null");
    }
}

const SslCtxConfigurator& SslCtxConfigurator::UseSystemCACertificates() const { return *this; }

const SslCtxConfigurator& SslCtxConfigurator::SetCipherList(const std::vector<std::string>& ciphers) const {
    std::string joined;
    // Joins the names with colons, the library's cipher-string syntax: {"A", "B"} gives "A:B".
    for (std::size_t i = 0; i < ciphers.size(); ++i) {
        if (i != 0) {
            joined += ':';
        }
        joined += ciphers[i];
    }
    // Clearing the queue first makes ERR_get_error below report this call's failure rather than an
    // older leftover.
    ERR_clear_error();
    if (SSL_CTX_set_cipher_list(ctx_, joined.c_str()) == 0) {
        throw Exception(ERR_get_error(), "SetCipherList failed: ");
    }
    return *this;
}

const SslCtxConfigurator& SslCtxConfigurator::SetDefaultCipherList() const {
    return SetCipherList(CurrentSettings().cipher_list);
}

const SslCtxConfigurator& SslCtxConfigurator::EnableServerCertificateVerification(const std::string& host) const {
    ERR_clear_error();
    X509_VERIFY_PARAMPtr param(X509_VERIFY_PARAM_new());
    if (!param) {
        throw Exception(ERR_get_error(), "X509_VERIFY_PARAM_new failed: ");
    }
    // Trusted-first prefers a certificate from the local store over one sent by the peer when the
    // chain is built; strict mode turns on the library's stricter X.509 checks.
    unsigned long flags = X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_X509_STRICT;
    if (CurrentSettings().certificate_verification.verify_crl) {
        KZP_LOG(kChannel, debug) << "enabling CLR check.";
        // Only the server's own certificate is checked for revocation.
        flags |= X509_V_FLAG_CRL_CHECK;
    }
    X509_VERIFY_PARAM_set_flags(param.get(), flags);
    // A wildcard matches only a whole leftmost label: "*.example.com" covers "a.example.com", but
    // "w*.example.com" covers nothing.
    X509_VERIFY_PARAM_set_hostflags(param.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param.get(), host.data(), host.size()) == 0) {
        throw Exception(ERR_get_error(), "X509_VERIFY_PARAM_set1_host failed: ");
    }
    // set1 copies the parameters into the context, so the local object can be freed when this
    // method returns.
    if (SSL_CTX_set1_param(ctx_, param.get()) == 0) {
        throw Exception(ERR_get_error(), "SSL_CTX_set1_param failed: ");
    }
    X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
    if (store == nullptr) {
        throw Exception(ERR_get_error(), "Could not get certificate store failed: ");
    }
    // The CRL lookup is installed whether or not revocation checking was asked for; the CRL flag
    // above decides whether the library uses it.
    X509_STORE_set_lookup_crls(store, LookupCRLs);
    // With peer verification on, a failed chain aborts the handshake unless the callback accepts
    // it.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, openssl_callback);
    return *this;
}

std::string SslCtxConfigurator::LoadCertToMemory(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
        KZP_LOG(kChannel, error) << "Cannot open file " << path;
        return {};
    }
    // Reads the whole file. An empty file gives the same empty text as a missing one, and both
    // make the caller fall back to loading by path.
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    KZP_LOG(kChannel, info) << "Loaded cert " << path << " into memory";
    return bytes;
}

unsigned long SslCtxConfigurator::ReadCertificateFromMemory(const std::string& pem) const {
    // A read-only memory BIO over the text itself, made without a copy; pem outlives it because
    // both end with this method.
    BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        const unsigned long code = ERR_get_error();
        KZP_LOG(kChannel, warning) << "Error creating new BIO structure: " << GetErrorString(code);
        return code;
    }
    // Collects every PEM object in the text; entries without a certificate, such as a lone CRL,
    // are skipped below.
    X509_INFOStackPtr infos(
        PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
    if (!infos) {
        return ERR_get_error();
    }
    X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
    if (store == nullptr) {
        return ERR_get_error();
    }
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
        const X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
        if (info->x509 == nullptr) {
            continue;
        }
        // The first failure stops the loop and is returned, and certificates added before it stay
        // in the store.
        if (X509_STORE_add_cert(store, info->x509) == 0) {
            return ERR_get_error();
        }
    }
    return 0;
}

const SslCtxConfigurator& SslCtxConfigurator::UseCACertificateBundle(const std::string& path) const {
    ERR_clear_error();
    // Read once per process: contexts are made for every exchange, and parsing
    // memory is much cheaper than opening the file each time.
    static const std::string bundle = LoadCertToMemory(path);
    // The static stays empty when the first read found nothing. Every call then loads the file by
    // its own path, so a bundle that appears later is still picked up.
    if (bundle.empty()) {
        KZP_LOG(kChannel, warning) << "No file loaded in memory, calling SSL_CTX_load_verify_locations";
        if (SSL_CTX_load_verify_locations(ctx_, path.c_str(), nullptr) == 0) {
            KZP_LOG(kChannel, warning) << "UseCACertificateBundle failed: " << GetErrorString(ERR_get_error());
        }
        return *this;
    }
    // A non-empty bundle fills each new context from memory. The path given on this call is then
    // not read at all.
    if (const unsigned long code = ReadCertificateFromMemory(bundle); code != 0) {
        KZP_LOG(kChannel, warning) << "UseCACertificateBundle failed: " << GetErrorString(code);
    }
    return *this;
}

const SslCtxConfigurator& SslCtxConfigurator::UseDefaultCACertificateBundle() const {
    return UseCACertificateBundle(DefaultCACertificateBundlePath());
}

// Same contract as the context configurator, applied to a single connection.
SslConfigurator::SslConfigurator(SSL* ssl) : ssl_(ssl) {
    if (ssl_ == nullptr) {
        throw std::invalid_argument("SSL struct pointer is null.");
    }
}

// Sets the server name sent in the handshake; it has no effect on hostname verification, which is
// set on the context.
const SslConfigurator& SslConfigurator::UseSNI(const std::string& host) const {
    ERR_clear_error();
    if (SSL_set_tlsext_host_name(ssl_, host.c_str()) == 0) {
        throw Exception(ERR_get_error(), "UseSNI failed: ");
    }
    return *this;
}

}  // namespace Zembrix::Kzp::OpenSSL
