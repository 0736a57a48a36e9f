#pragma once
// Small text helpers of the transport.
#include <cstddef>
#include <string>

namespace Zembrix::Kzp::Net::Detail {

// Two lower-case hex digits per byte.
std::string ConvertBytesToHex(const unsigned char* bytes, std::size_t count);

}  // namespace Zembrix::Kzp::Net::Detail
