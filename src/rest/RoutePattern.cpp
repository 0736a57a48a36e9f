/*
 * Compiles a path template once into literal and parameter segments, then matches request paths by
 * walking the segments and the path in step. Both sides split a segment at the same characters, a
 * '/' followed by a run of name characters, so template and path segments line up one to one.
 */
#include "rest/RoutePattern.h"

#include <cstddef>
#include <utility>

namespace Zembrix::Kzp::Rest {

namespace {

bool IsNameChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

char Lower(char c) {
    // Only ASCII letters are folded; every other byte is compared as it is.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// End of the run of name characters starting at `pos`.
std::size_t NameEnd(std::string_view text, std::size_t pos) {
    while (pos < text.size() && IsNameChar(text[pos])) {
        ++pos;
    }
    return pos;
}

}  // namespace

RoutePattern::RoutePattern(std::string_view pathTemplate) {
    const std::size_t size = pathTemplate.size();
    std::size_t pos = 0;
    while (pos < size) {
        // The next literal segment: a slash and at least one name character.
        if (pathTemplate[pos] != '/' || pos + 1 >= size || !IsNameChar(pathTemplate[pos + 1])) {
            ++pos;
            continue;
        }
        const std::size_t literalEnd = NameEnd(pathTemplate, pos + 1);
        // Example: "/api/v1/{id}/x" yields literals api and v1, parameter id, then literal x; in
        // "/a/{x}/{y}" the second parameter follows no literal and is dropped.
        segments_.push_back({std::string(pathTemplate.substr(pos + 1, literalEnd - pos - 1)), false});
        pos = literalEnd;
        // A parameter counts only right after a literal: "/{name}".
        if (pos + 2 < size && pathTemplate[pos] == '/' && pathTemplate[pos + 1] == '{') {
            const std::size_t nameEnd = NameEnd(pathTemplate, pos + 2);
            // An empty or unclosed "{...}" leaves pos at the slash, which the loop then steps past
            // like any character that starts no literal.
            if (nameEnd > pos + 2 && nameEnd < size && pathTemplate[nameEnd] == '}') {
                parameters_.emplace_back(pathTemplate.substr(pos + 2, nameEnd - pos - 2));
                segments_.push_back({std::string(), true});
                pos = nameEnd + 1;
            }
        }
    }
}

bool RoutePattern::Match(std::string_view path, std::vector<std::string>& captures) const {
    std::vector<std::string> values;
    std::size_t pos = 0;
    for (const Segment& segment : segments_) {
        if (pos >= path.size() || path[pos] != '/') {
            return false;
        }
        ++pos;
        // A path segment ends at the first non-name character, so "/api/v1/4.2/x" fails: the
        // parameter takes "4" and the next segment then does not start with '/'.
        const std::size_t end = NameEnd(path, pos);
        if (end == pos) {
            return false;
        }
        const std::string_view text = path.substr(pos, end - pos);
        if (segment.parameter) {
            values.emplace_back(text);
        } else {
            if (text.size() != segment.literal.size()) {
                return false;
            }
            for (std::size_t i = 0; i < text.size(); ++i) {
                if (Lower(text[i]) != Lower(segment.literal[i])) {
                    return false;
                }
            }
        }
        pos = end;
    }
    // Any text after the last segment, even a lone trailing "/", rejects the path.
    if (pos != path.size()) {
        return false;
    }
    // captures is written only on success; after a failed match the caller's vector is left as it
    // was.
    captures = std::move(values);
    return true;
}

}  // namespace Zembrix::Kzp::Rest
