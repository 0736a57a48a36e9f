#pragma once
// Small text helpers of the transport.
#include <cstddef>
#include <string>

namespace Zembrix::Kzp::Net::Detail {

// Two lower-case hex digits per byte.
std::string ConvertBytesToHex(const unsigned char* bytes, std::size_t count);

// Throws std::invalid_argument when `text` holds CR, LF or NUL, which would
// let it end a request line or a header field early.
void RequireHeaderSafe(const std::string& text, const char* what);

}  // namespace Zembrix::Kzp::Net::Detail
