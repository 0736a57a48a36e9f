#include "tls/OpenSSLException.h"

#include <array>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace Zembrix::Kzp::OpenSSL {

std::string GetErrorString(std::uint64_t code) {
    // Without the texts loaded the library prints bare numbers, and an error
    // may be formatted before anything else has initialised the library.
    static const bool loaded = OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                                                nullptr) == 1;
    (void)loaded;
    std::array<char, 256> buffer{};
    ERR_error_string_n(static_cast<unsigned long>(code), buffer.data(), buffer.size());
    return std::string(buffer.data());
}

Exception::Exception(std::uint64_t code, const std::string& message)
    : std::runtime_error(message + GetErrorString(code)), code_(code) {}

}  // namespace Zembrix::Kzp::OpenSSL
