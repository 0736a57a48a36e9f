/*
 * Turns a byte buffer into lower-case hex text, high nibble first.
 */
#include "net/UriHelpers.h"

namespace Zembrix::Kzp::Net::Detail {

std::string ConvertBytesToHex(const unsigned char* bytes, std::size_t count) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        // Byte 0xA7 yields 'a' from the shift, then '7' from the mask.
        out.push_back(hex[bytes[i] >> 4]);
        out.push_back(hex[bytes[i] & 0x0F]);
    }
    return out;
}

}  // namespace Zembrix::Kzp::Net::Detail
