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

// How much of a peer's text reaches one log line: the peer chooses what it sends.
constexpr std::size_t kMaxLoggedPeerText = 4096;

// `text` with every control byte (below 0x20, and 0x7f) written as \xNN
// (two lower-case hex digits): peers' texts must not reach the log as they are.
std::string Printable(std::string_view text);

// The first kMaxLoggedPeerText bytes of `text`, followed by
// "... (<count> more bytes)" when there is more.
std::string Capped(std::string_view text);

// A peer's text as it may reach the log: Capped(Printable(text)).
std::string PeerText(std::string_view text);
}  // namespace Utils

// Wide strings hold UTF-16 code units, one per wide character.
// Throw std::range_error on invalid input.
std::string to_string(const std::wstring& text);
std::wstring to_wstring(const std::string& text);

}  // namespace Zembrix::Kzp
