#pragma once
#include <string>

namespace Zembrix::Kzp {

// Percent-encodes every byte except ASCII letters, digits and "-_&./=?".
std::string UrlEncode(const std::string& text);

// Percent-encodes every byte except the unreserved characters (ASCII letters,
// digits and "-._~"), so that the text cannot add a field to a form body or a
// step to a path.
std::string UrlEncodeUnreserved(const std::string& text);

// Decodes "%XX" sequences; "+" stays "+". Throws std::runtime_error
// "<input> : url encoding is invalid" when a sequence holds no number.
std::string UrlDecode(const std::string& text);

// Masks the user information of a URL in `text`: everything before the last
// "@" of the authority becomes "***:***" when it holds a ":" and "***"
// otherwise ("http://bob:p@ss@proxy:3128" -> "http://***:***@proxy:3128",
// "token@proxy:3128" -> "***@proxy:3128"). Text without a scheme, without a
// ":" before the "@" and without a port after it reads as a mail address and
// stays as it is. Used on every text that may carry a proxy URL into a log.
std::string RedactUrlCredentials(const std::string& text);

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
