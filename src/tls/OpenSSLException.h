#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

namespace Zembrix::Kzp::OpenSSL {

// The library's text for an error code, cut to 255 characters.
std::string GetErrorString(std::uint64_t code);

// A failure of the TLS library. The description is the caller's message
// (which ends in ": ") directly followed by the library's text for `code`.
class Exception : public std::runtime_error {
public:
    Exception(std::uint64_t code, const std::string& message);

    std::uint64_t Code() const noexcept { return code_; }

private:
    std::uint64_t code_;
};

}  // namespace Zembrix::Kzp::OpenSSL
