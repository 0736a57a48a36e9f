/*
 * Each deleter hands its pointer to the OpenSSL free function for its type, so the owning pointers
 * in the header release objects the library's way.
 */
#include "tls/OpenSSLPtr.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace Zembrix::Kzp::OpenSSL {

// std::unique_ptr calls its deleter only for a non-null pointer.
void X509deleter::operator()(X509* cert) const noexcept { X509_free(cert); }
void X509_CRLdeleter::operator()(X509_CRL* crl) const noexcept { X509_CRL_free(crl); }
void EVP_PKEYdeleter::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
void BIOdeleter::operator()(BIO* bio) const noexcept { BIO_free(bio); }
void SSL_CTXdeleter::operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
void SSLdeleter::operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
void X509_VERIFY_PARAMdeleter::operator()(X509_VERIFY_PARAM* param) const noexcept { X509_VERIFY_PARAM_free(param); }
void X509_STOREdeleter::operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }
// pop_free calls X509_CRL_free on every element before freeing the stack, so lists placed in such
// a stack must not be freed separately.
void X509_CRLStackDeleter::operator()(stack_st_X509_CRL* stack) const noexcept {
    sk_X509_CRL_pop_free(stack, X509_CRL_free);
}
void X509_INFOStackDeleter::operator()(stack_st_X509_INFO* stack) const noexcept {
    sk_X509_INFO_pop_free(stack, X509_INFO_free);
}
void CRL_DIST_POINTSdeleter::operator()(stack_st_DIST_POINT* points) const noexcept { CRL_DIST_POINTS_free(points); }

}  // namespace Zembrix::Kzp::OpenSSL
