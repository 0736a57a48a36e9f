#pragma once
// The project's one way in to RapidJSON: include this header, never the
// library's own, and parse through json::Parse below, never through
// Document::Parse. Parsing is iterative everywhere, so the nesting depth of a
// document cannot overflow the stack while it is read; checks throw
// (RapidJsonAssert.h).
#include "common/RapidJsonAssert.h"

#include <cstddef>
#include <cstring>
#include <string_view>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/schema.h>
#include <rapidjson/writer.h>

static_assert((rapidjson::kParseDefaultFlags & rapidjson::kParseIterativeFlag) != 0,
              "RapidJSON must parse iteratively: include common/Json.h before any RapidJSON header");

namespace Zembrix::Kzp::json {

// Writing a value out (Accept) and copying it (CopyFrom, the copying
// constructors) recurse once per nesting level, so a value nested deeply
// enough ends the process on a stack overflow; peers and files choose the
// nesting of what the agent parses. No answer, setting or file nests more than
// a few dozen levels. At 128 levels those recursions take some tens of
// kilobytes of stack even in a sanitizer build, far inside the smallest
// thread stack the agent runs on.
inline constexpr std::size_t kMaxDepth = 128;

namespace Detail {

// Offset of the bracket that opens a container nested deeper than kMaxDepth
// in the first value of `text`, or npos. Brackets inside strings do not
// count; whatever follows the first value is the parser's to refuse.
inline std::size_t FindTooDeep(std::string_view text) noexcept {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"': inString = true; break;
            case '[':
            case '{':
                if (++depth > kMaxDepth) {
                    return i;
                }
                break;
            case ']':
            case '}':
                if (depth <= 1) {
                    return std::string_view::npos;
                }
                --depth;
                break;
            default: break;
        }
    }
    return std::string_view::npos;
}

}  // namespace Detail

// Document::Parse of `text`, except that a container nested deeper than
// kMaxDepth is refused as any other invalid value is. The parse stops right
// before the bracket that opens it, so the document carries the parser's own
// error for a text that ends there (kParseErrorValueInvalid at that offset
// where a value was due): callers see it as any malformed text.
// `extraFlags` adds parse flags to the project's defaults (e.g.
// kParseValidateEncodingFlag); it cannot take the iterative flag away.
template <unsigned extraFlags = rapidjson::kParseNoFlags>
inline rapidjson::Document& Parse(rapidjson::Document& document, std::string_view text) {
    const std::size_t tooDeep = Detail::FindTooDeep(text);
    document.Parse<rapidjson::kParseDefaultFlags | extraFlags>(
        text.empty() ? "" : text.data(), tooDeep == std::string_view::npos ? text.size() : tooDeep);
    return document;
}

// A NUL-terminated text ends at its first NUL, as with Document::Parse.
template <unsigned extraFlags = rapidjson::kParseNoFlags>
inline rapidjson::Document& Parse(rapidjson::Document& document, const char* text) {
    return Parse<extraFlags>(document, std::string_view(text, std::strlen(text)));
}

}  // namespace Zembrix::Kzp::json
