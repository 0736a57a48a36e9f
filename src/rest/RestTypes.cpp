/*
 * Implements the case-insensitive key order used by ParameterMap and two helpers that turn REST
 * values into text.
 */
#include "rest/RestTypes.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace Zembrix::Kzp {

bool ci_lexi_comparator::operator()(const std::string& left, const std::string& right) const {
    const std::size_t common = std::min(left.size(), right.size());
    for (std::size_t i = 0; i < common; ++i) {
        // Widened from signed char like the rest of the system's keys, so
        // bytes above 0x7f order before ASCII.
        const int l = std::toupper(static_cast<int>(static_cast<signed char>(left[i])));
        const int r = std::toupper(static_cast<int>(static_cast<signed char>(right[i])));
        if (l != r) {
            return l < r;
        }
    }
    // When the common prefix is equal, the shorter key sorts first, so "ab" < "ABC", while "ab"
    // and "AB" are equivalent keys.
    return left.size() < right.size();
}

namespace Rest {

std::string OperationName(RestOperation operation) {
    switch (operation) {
        case RestOperation::POST:
            return "POST";
        case RestOperation::GET:
            return "GET";
        case RestOperation::PUT:
            return "PUT";
        case RestOperation::DELETE:
            return "DELETE";
    }
    // Reached only for a value outside the four members, such as static_cast<RestOperation>(7).
    throw std::runtime_error("Unrecognized rest operation");
}

std::string RestHandlerParametersToStr(const ParameterMap& parameters) {
    std::string text;
    for (const auto& [key, value] : parameters) {
        // Example: {"b":"2","A":"1"} gives " 'A' = '1' 'b' = '2'", because keys are ordered
        // without regard to letter case.
        text += " '" + key + "' = '" + value + "'";
    }
    return text;
}

}  // namespace Rest
}  // namespace Zembrix::Kzp
