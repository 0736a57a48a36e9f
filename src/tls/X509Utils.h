#pragma once
#include <memory>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "tls/OpenSSLPtr.h"

namespace Zembrix::Kzp::OpenSSL {

// The certificate that issued the one the running verification is checking,
// or nullptr. Not owned by the caller.
X509* GetIssuer(X509_STORE_CTX* ctx);

X509_CRLPtr DuplicateCRL(const X509_CRL* crl);

// True while the CRL is current (its nextUpdate lies ahead); false once a new
// list is due. A list without nextUpdate is always due.
bool IsCRLUpdateAvailable(const X509_CRL* crl);

// One DER-encoded object from the start of the bytes.
X509_CRLPtr DecodeCRL(const unsigned char* data, long length);
X509Ptr DecodeX509(const unsigned char* data, long length);

// Whether the CRL is signed by the issuer found in the chain under
// verification. Failures are logged, never thrown.
bool VerifyCRL(X509_CRL* crl, X509_STORE_CTX* ctx);

// The entries of the certificate's CRL distribution points, in extension
// order, exactly as the certificate carries them.
std::vector<std::string> GetCRLDistributionPoints(X509* cert);

}  // namespace Zembrix::Kzp::OpenSSL
