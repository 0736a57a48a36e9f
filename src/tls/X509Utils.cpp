/*
 * Helpers around OpenSSL certificates and CRLs, used by revocation checking. They decode DER
 * objects, find the issuer of the certificate under verification, check a CRL's signature and
 * freshness, and read a certificate's CRL distribution points. The decoders and the duplicate
 * function return owning smart pointers and throw an Exception carrying the library's error code.
 * The issuer and verify helpers log and return nullptr or false instead, and each throwing
 * function first clears the error queue so that the thrown code belongs to its own call.
 */
#include "tls/X509Utils.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "logger/Log.h"
#include "tls/OpenSSLException.h"

namespace Zembrix::Kzp::OpenSSL {

namespace {
constexpr const char* kChannel = "X509Utils";


// Builds from the stored length, so embedded null bytes are kept and no terminator is needed; a
// null string gives an empty text.
std::string AsString(const ASN1_STRING* value) {
    if (value == nullptr) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                       static_cast<std::size_t>(ASN1_STRING_length(value)));
}
}  // namespace


X509* GetIssuer(X509_STORE_CTX* ctx) {
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
    const int depth = X509_STORE_CTX_get_error_depth(ctx);
    const int count = chain != nullptr ? sk_X509_num(chain) : 0;
    // An issuer the library has already settled on takes precedence over the position in the
    // chain.
    if (X509* current = X509_STORE_CTX_get0_current_issuer(ctx)) {
        return current;
    }
    if (count <= 0 || depth < 0) {
        return nullptr;
    }
    // The chain runs from leaf to root, so the certificate at depth d is issued by the one at d +
    // 1: with three certificates, depth 0 gives index 1. The last one has no successor and counts
    // as its own issuer only when the check function says it issued itself.
    if (depth >= count - 1) {
        X509* last = sk_X509_value(chain, count - 1);
        X509_STORE_CTX_check_issued_fn checkIssued = X509_STORE_CTX_get_check_issued(ctx);
        if (checkIssued != nullptr && checkIssued(ctx, last, last) == 1) {
            return last;
        }
        return nullptr;
    }
    return sk_X509_value(chain, depth + 1);
}

X509_CRLPtr DuplicateCRL(const X509_CRL* crl) {
    ERR_clear_error();
    // Throws on failure instead of handing back a null pointer.
    X509_CRLPtr copy(X509_CRL_dup(crl));
    if (!copy) {
        throw Exception(ERR_get_error(), "DuplicateCRL failed: ");
    }
    return copy;
}

bool IsCRLUpdateAvailable(const X509_CRL* crl) {
    ERR_clear_error();
    const ASN1_TIME* nextUpdate = X509_CRL_get0_nextUpdate(crl);
    if (nextUpdate == nullptr) {
        // Nothing says how long such a list stays valid, so it is fetched anew.
        return false;
    }
    // X509_cmp_time gives 1 when nextUpdate is later than now, -1 when it is not, and 0 when the
    // time cannot be compared.
    const int comparison = X509_cmp_time(nextUpdate, nullptr);
    if (comparison == 0) {
        throw Exception(ERR_get_error(), "IsCRLUpdateAvailable failed: ");
    }
    return comparison == 1;
}

X509_CRLPtr DecodeCRL(const unsigned char* data, long length) {
    ERR_clear_error();
    // The library moves the cursor past the decoded bytes; working on a copy leaves the caller's
    // pointer alone. Bytes after the first object are ignored.
    const unsigned char* cursor = data;
    // A zero or negative length, or null data, skips decoding and ends in the exception below.
    X509_CRLPtr crl(length > 0 && data != nullptr ? d2i_X509_CRL(nullptr, &cursor, length) : nullptr);
    if (!crl) {
        throw Exception(ERR_get_error(), "could not decode crl: ");
    }
    return crl;
}

X509Ptr DecodeX509(const unsigned char* data, long length) {
    ERR_clear_error();
    const unsigned char* cursor = data;
    X509Ptr cert(length > 0 && data != nullptr ? d2i_X509(nullptr, &cursor, length) : nullptr);
    if (!cert) {
        throw Exception(ERR_get_error(), "could not decode x509 cert: ");
    }
    return cert;
}

bool VerifyCRL(X509_CRL* crl, X509_STORE_CTX* ctx) {
    X509* issuer = GetIssuer(ctx);
    if (issuer == nullptr) {
        KZP_LOG(kChannel, warning) << "Could not get issuer";
        return false;
    }
    ERR_clear_error();
    // The key comes with its own reference, which the smart pointer releases.
    EVP_PKEYPtr key(X509_get_pubkey(issuer));
    if (!key) {
        KZP_LOG(kChannel, warning) << "Could not get issuer public key: " << GetErrorString(ERR_get_error());
        return false;
    }
    // Only the signature is checked here; the list's dates are left to the caller.
    if (X509_CRL_verify(crl, key.get()) != 1) {
        KZP_LOG(kChannel, warning) << "CRL verification failed: " << GetErrorString(ERR_get_error());
        return false;
    }
    return true;
}

std::vector<std::string> GetCRLDistributionPoints(X509* cert) {
    std::vector<std::string> result;
    // The extension is decoded into an owned copy; an absent or undecodable extension gives an
    // empty list.
    CRL_DIST_POINTSPtr points(static_cast<CRL_DIST_POINTS*>(
        X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr)));
    if (!points) {
        KZP_LOG(kChannel, debug) << "crl_distribution_points extension is not found in certificate";
        return result;
    }
    for (int i = 0; i < sk_DIST_POINT_num(points.get()); ++i) {
        const DIST_POINT* point = sk_DIST_POINT_value(points.get(), i);
        if (point == nullptr || point->distpoint == nullptr) {
            // A point that names only the CRL issuer says nowhere to fetch from.
            KZP_LOG(kChannel, debug) << "Skipping dist point without a name";
            continue;
        }
        const DIST_POINT_NAME* name = point->distpoint;
        // Type 0 is a full name, a list of general names of which only URIs are kept. Type 1 is a
        // name relative to the CRL issuer, whose entry values are added as raw text.
        if (name->type == 0) {
            for (int j = 0; j < sk_GENERAL_NAME_num(name->name.fullname); ++j) {
                const GENERAL_NAME* general = sk_GENERAL_NAME_value(name->name.fullname, j);
                if (general->type == GEN_URI) {
                    result.push_back(AsString(general->d.uniformResourceIdentifier));
                } else {
                    KZP_LOG(kChannel, warning) << "Unknown type of dist point general name: " << general->type;
                }
            }
        } else if (name->type == 1) {
            for (int j = 0; j < sk_X509_NAME_ENTRY_num(name->name.relativename); ++j) {
                const X509_NAME_ENTRY* entry = sk_X509_NAME_ENTRY_value(name->name.relativename, j);
                result.push_back(AsString(X509_NAME_ENTRY_get_data(entry)));
            }
        } else {
            KZP_LOG(kChannel, warning) << "Unknown dist point type: " << name->type;
        }
    }
    return result;
}

}  // namespace Zembrix::Kzp::OpenSSL
