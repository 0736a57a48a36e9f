#pragma once
// The project's owning pointers for OpenSSL objects, one per object type that
// the code owns. Include this header instead of writing a deleter; the
// deleters live in OpenSSLPtr.cpp, so this header costs no OpenSSL include
// beyond the type declarations.
#include <memory>

#include <openssl/safestack.h>
#include <openssl/types.h>

struct stack_st_X509_CRL;
struct stack_st_X509_INFO;
struct stack_st_DIST_POINT;

namespace Zembrix::Kzp::OpenSSL {

struct X509deleter {
    void operator()(X509* cert) const noexcept;
};
struct X509_CRLdeleter {
    void operator()(X509_CRL* crl) const noexcept;
};
struct EVP_PKEYdeleter {
    void operator()(EVP_PKEY* key) const noexcept;
};
struct BIOdeleter {
    void operator()(BIO* bio) const noexcept;
};
struct SSL_CTXdeleter {
    void operator()(SSL_CTX* ctx) const noexcept;
};
struct SSLdeleter {
    void operator()(SSL* ssl) const noexcept;
};
struct X509_VERIFY_PARAMdeleter {
    void operator()(X509_VERIFY_PARAM* param) const noexcept;
};
struct X509_STOREdeleter {
    void operator()(X509_STORE* store) const noexcept;
};
// The stacks free their elements with them.
struct X509_CRLStackDeleter {
    void operator()(stack_st_X509_CRL* stack) const noexcept;
};
struct X509_INFOStackDeleter {
    void operator()(stack_st_X509_INFO* stack) const noexcept;
};
struct CRL_DIST_POINTSdeleter {
    void operator()(stack_st_DIST_POINT* points) const noexcept;
};

using X509Ptr = std::unique_ptr<X509, X509deleter>;
using X509_CRLPtr = std::unique_ptr<X509_CRL, X509_CRLdeleter>;
using EVP_PKEYPtr = std::unique_ptr<EVP_PKEY, EVP_PKEYdeleter>;
using BIOPtr = std::unique_ptr<BIO, BIOdeleter>;
using SSL_CTXPtr = std::unique_ptr<SSL_CTX, SSL_CTXdeleter>;
using SSLPtr = std::unique_ptr<SSL, SSLdeleter>;
using X509_VERIFY_PARAMPtr = std::unique_ptr<X509_VERIFY_PARAM, X509_VERIFY_PARAMdeleter>;
using X509_STOREPtr = std::unique_ptr<X509_STORE, X509_STOREdeleter>;
using X509_CRLStackPtr = std::unique_ptr<stack_st_X509_CRL, X509_CRLStackDeleter>;
using X509_INFOStackPtr = std::unique_ptr<stack_st_X509_INFO, X509_INFOStackDeleter>;
using CRL_DIST_POINTSPtr = std::unique_ptr<stack_st_DIST_POINT, CRL_DIST_POINTSdeleter>;

}  // namespace Zembrix::Kzp::OpenSSL
