#pragma once
#include <string>

namespace Zembrix::Kzp {

// Percent-encodes every byte except ASCII letters, digits and "-_&./=?".
std::string UrlEncode(const std::string& text);

// Decodes "%XX" sequences; "+" stays "+". Throws std::runtime_error
// "<input> : url encoding is invalid" when a sequence holds no number.
std::string UrlDecode(const std::string& text);

// The parts of a URI; a part that is absent stays empty.
struct ParsedURI {
    std::string scheme;
    std::string host;
    std::string port;
    std::string path;
    std::string query;
};

// Splits a URI into its parts. Never throws: text that does not have the
// expected shape yields an empty record and an error line in the log.
ParsedURI ParseURI(const std::string& uri);

}  // namespace Zembrix::Kzp
