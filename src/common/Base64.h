#pragma once
#include <string>

namespace Zembrix::Kzp {

// Standard Base64 (RFC 4648 alphabet, "=" padding).
std::string EncodeStringBase64(const std::string& bytes);

// Decodes up to the first "=" or the first character outside the alphabet
// (white space included); what was decoded before that point is the result.
std::string DecodeBase64String(const std::string& text);

}  // namespace Zembrix::Kzp
