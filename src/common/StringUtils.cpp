/*
 * Byte-level text helpers: trimming ASCII white space, dropping listed characters, and fitting a
 * peer's text for a log line by escaping control bytes and then capping the length. The file also
 * converts between UTF-8 and UTF-16 wide strings through the standard converter.
 */
#include "common/StringUtils.h"

#include <codecvt>
#include <locale>

namespace Zembrix::Kzp {
namespace {

// The POSIX locale's white space; bytes from 0x80 up never count.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The standard converter is deprecated but is exactly the UTF-8 <-> UTF-16
// mapping (with its error texts) that the log formatter's output depends on.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
using Converter = std::wstring_convert<std::codecvt_utf8_utf16<wchar_t>, wchar_t>;
#pragma GCC diagnostic pop

}  // namespace

namespace Utils {

std::string Printable(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // For example, escape (0x1b) becomes \x1b, four printable bytes; bytes from 0x80 up pass
        // through unchanged.
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        } else {
            out += ch;
        }
    }
    return out;
}

std::string Capped(std::string_view text) {
    if (text.size() <= kMaxLoggedPeerText) {
        return std::string(text);
    }
    // For a 5000-byte text the result is the first 4096 bytes, then "... (904 more bytes)".
    return std::string(text.substr(0, kMaxLoggedPeerText)) + "... (" +
           std::to_string(text.size() - kMaxLoggedPeerText) + " more bytes)";
}

// Escaping comes first, so the cap counts the bytes that actually reach the log.
std::string PeerText(std::string_view text) { return Capped(Printable(text)); }

std::string StripEdgeSpaces(std::string text) {
    std::size_t begin = 0;
    while (begin < text.size() && IsSpace(text[begin])) {
        ++begin;
    }
    std::size_t end = text.size();
    // Stopping at begin means an all-space text becomes empty instead of the two scans crossing.
    while (end > begin && IsSpace(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

std::string RemoveSymbols(const std::string& text, const std::string& symbols) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (symbols.find(c) == std::string::npos) {
            out += c;
        }
    }
    return out;
}

}  // namespace Utils

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::string to_string(const std::wstring& text) {
    // A fresh converter for each call means no converter state is shared between threads.
    Converter converter;
    return converter.to_bytes(text);
}

std::wstring to_wstring(const std::string& text) {
    Converter converter;
    return converter.from_bytes(text);
}
#pragma GCC diagnostic pop

}  // namespace Zembrix::Kzp
