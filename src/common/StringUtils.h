#pragma once
#include <string>

namespace Zembrix::Kzp {

namespace Utils {
// Without leading and trailing blanks, tabs, line feeds, vertical tabs, form
// feeds and carriage returns.
std::string StripEdgeSpaces(std::string text);

// A copy of `text` without every character that occurs in `symbols`.
std::string RemoveSymbols(const std::string& text, const std::string& symbols);
}  // namespace Utils

// Wide strings hold UTF-16 code units, one per wide character.
// Throw std::range_error on invalid input.
std::string to_string(const std::wstring& text);
std::wstring to_wstring(const std::string& text);

}  // namespace Zembrix::Kzp
