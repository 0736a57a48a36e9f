#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace Zembrix::Kzp {

namespace Utils {
// Without leading and trailing blanks, tabs, line feeds, vertical tabs, form
// feeds and carriage returns.
std::string StripEdgeSpaces(std::string text);

// A copy of `text` without every character that occurs in `symbols`.
std::string RemoveSymbols(const std::string& text, const std::string& symbols);

// How much of a peer's text reaches one log line: the peer chooses its length.
inline constexpr std::size_t kMaxLoggedPeerText = 4096;

// `text` with control bytes written as \xNN, so that a peer's text cannot
// end a log line and forge the next one.
std::string Printable(std::string_view text);

// At most kMaxLoggedPeerText bytes of `text`, then a note of how many more
// there were.
std::string Capped(std::string_view text);
}  // namespace Utils

// Wide strings hold UTF-16 code units, one per wide character.
// Throw std::range_error on invalid input.
std::string to_string(const std::wstring& text);
std::wstring to_wstring(const std::string& text);

}  // namespace Zembrix::Kzp
