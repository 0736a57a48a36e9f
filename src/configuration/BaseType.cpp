#include "configuration/BaseType.h"

#include <cstdint>
#include <limits>
#include <type_traits>

namespace Zembrix::Kzp::ConfigurationTypes {
namespace {

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int DigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return 99;
}

// Reads `text` as an integer whose base follows its prefix ("0x"/"0X"
// hexadecimal, a leading "0" octal, otherwise decimal). As with a stream
// extraction, `value` receives what was read even when the conversion fails:
// 0 when no digit leads, the leading number when other characters follow, the
// type's limit when the number is out of range. Succeeds only when the whole
// text but trailing white space was consumed and the number fits.
template <typename T>
bool ParseInteger(const std::string& text, T& value) {
    static_assert(std::is_integral_v<T> && sizeof(T) <= sizeof(std::uint64_t));
    std::size_t pos = 0;
    const std::size_t size = text.size();

    bool negative = false;
    if (pos < size && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }

    unsigned base = 10;
    if (pos < size && text[pos] == '0') {
        if (pos + 2 < size && (text[pos + 1] == 'x' || text[pos + 1] == 'X') && DigitValue(text[pos + 2]) < 16) {
            base = 16;
            pos += 2;
        } else {
            base = 8;
        }
    }

    std::uint64_t magnitude = 0;
    bool overflow = false;
    const std::size_t firstDigit = pos;
    for (; pos < size; ++pos) {
        const int digit = DigitValue(text[pos]);
        if (digit >= static_cast<int>(base)) {
            break;
        }
        if (!overflow) {
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(digit)) / base) {
                overflow = true;
            } else {
                magnitude = magnitude * base + static_cast<unsigned>(digit);
            }
        }
    }
    if (pos == firstDigit) {
        value = 0;
        return false;
    }

    bool inRange = !overflow;
    if constexpr (std::is_signed_v<T>) {
        using U = std::make_unsigned_t<T>;
        const std::uint64_t maxPositive = static_cast<U>(std::numeric_limits<T>::max());
        if (negative) {
            if (inRange && magnitude <= maxPositive + 1) {
                value = magnitude == maxPositive + 1 ? std::numeric_limits<T>::min()
                                                      : static_cast<T>(-static_cast<T>(magnitude));
            } else {
                inRange = false;
                value = std::numeric_limits<T>::min();
            }
        } else if (inRange && magnitude <= maxPositive) {
            value = static_cast<T>(magnitude);
        } else {
            inRange = false;
            value = std::numeric_limits<T>::max();
        }
    } else {
        // Callers refuse a leading "-" before getting here; a "+" is accepted.
        if (inRange && magnitude <= std::numeric_limits<T>::max()) {
            value = static_cast<T>(magnitude);
        } else {
            inRange = false;
            value = std::numeric_limits<T>::max();
        }
    }

    while (pos < size && IsSpace(text[pos])) {
        ++pos;
    }
    return inRange && pos == size;
}

// Only plain values convert; null, lists and maps leave `value` alone.
template <typename T>
bool InitInteger(const YAML::Node& node, const std::string& key, T& value) {
    const YAML::Node member = node[key];
    if (!member.IsDefined() || !member.IsScalar()) {
        return false;
    }
    const std::string& text = member.Scalar();
    if (std::is_unsigned_v<T> && !text.empty() && text.front() == '-') {
        return false;
    }
    return ParseInteger(text, value);
}

// Same-case spellings only: "yes", "YES", "Yes", but not "yES".
bool IsFlexibleCase(const std::string& text) {
    bool allLower = true;
    bool allUpper = true;
    bool restLower = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool lower = c >= 'a' && c <= 'z';
        const bool upper = c >= 'A' && c <= 'Z';
        allLower = allLower && !upper;
        allUpper = allUpper && !lower;
        if (i > 0) {
            restLower = restLower && !upper;
        }
    }
    return allLower || allUpper || restLower;
}

}  // namespace

template <>
bool InitFromYaml<unsigned long>(const YAML::Node& node, const std::string& key, unsigned long& value) {
    return InitInteger(node, key, value);
}

template <>
bool InitFromYaml<int>(const YAML::Node& node, const std::string& key, int& value) {
    return InitInteger(node, key, value);
}

template <>
bool InitFromYaml<long>(const YAML::Node& node, const std::string& key, long& value) {
    return InitInteger(node, key, value);
}

template <>
bool InitFromYaml<bool>(const YAML::Node& node, const std::string& key, bool& value) {
    const YAML::Node member = node[key];
    if (!member.IsDefined() || !member.IsScalar()) {
        return false;
    }
    const std::string& text = member.Scalar();
    if (!IsFlexibleCase(text)) {
        return false;
    }
    std::string lower = text;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    static const struct {
        const char* yes;
        const char* no;
    } kWords[] = {{"y", "n"}, {"yes", "no"}, {"true", "false"}, {"on", "off"}};
    for (const auto& word : kWords) {
        if (lower == word.yes) {
            value = true;
            return true;
        }
        if (lower == word.no) {
            value = false;
            return true;
        }
    }
    return false;
}

template <>
bool InitFromYaml<std::string>(const YAML::Node& node, const std::string& key, std::string& value) {
    const YAML::Node member = node[key];
    if (!member.IsDefined() || !member.IsScalar()) {
        return false;
    }
    value = member.Scalar();
    return true;
}

}  // namespace Zembrix::Kzp::ConfigurationTypes
