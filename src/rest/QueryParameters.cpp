#include "rest/QueryParameters.h"

#include <cstddef>
#include <string>

namespace Zembrix::Kzp::Rest {

namespace {

bool IsNameChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

bool IsValueChar(char c) {
    return IsNameChar(c) || c == '.';
}

}  // namespace

ParameterMap ParseQueryParameters(std::string_view query) {
    ParameterMap parameters;
    std::size_t pos = 0;
    const std::size_t size = query.size();
    while (pos < size) {
        if (!IsNameChar(query[pos])) {
            ++pos;
            continue;
        }
        // A pair can start anywhere inside a run of name characters, but
        // every start in the run reaches the same end, so the run either
        // yields a pair at its first character or none at all.
        std::size_t nameEnd = pos;
        while (nameEnd < size && IsNameChar(query[nameEnd])) {
            ++nameEnd;
        }
        if (nameEnd >= size || query[nameEnd] != '=' || nameEnd + 1 >= size || !IsValueChar(query[nameEnd + 1])) {
            pos = nameEnd;
            continue;
        }
        std::size_t valueEnd = nameEnd + 1;
        while (valueEnd < size && IsValueChar(query[valueEnd])) {
            ++valueEnd;
        }
        parameters[std::string(query.substr(pos, nameEnd - pos))] =
            std::string(query.substr(nameEnd + 1, valueEnd - nameEnd - 1));
        pos = valueEnd;
        if (pos < size && query[pos] == '&') {
            ++pos;
        }
    }
    return parameters;
}

}  // namespace Zembrix::Kzp::Rest
