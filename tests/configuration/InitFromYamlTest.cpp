/*
 * Tests InitFromYaml, which reads key "v" of a YAML map into a variable of the given type and
 * returns whether conversion succeeded. Each case sets the variable to a known value, converts a
 * scalar as YAML would parse it, and checks the return value and what the variable holds
 * afterwards. Failed numeric conversions may still store a partial or clamped number, while null,
 * empty, sequence and map values leave the variable unchanged.
 */
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "configuration/BaseType.h"

namespace Zembrix::Kzp::ConfigurationTypes {
namespace {

// `yamlValue` is written after "v: " so that it is parsed as YAML would
// parse it in the configuration file.
template <typename T>
struct ConversionCase {
    const char* yamlValue;
    // The value the variable holds before the call, so a kept value can be told from one that was
    // overwritten.
    T before;
    bool converts;
    // The expected value after the call, whether or not conversion succeeded.
    T after;
};

template <typename T>
void ExpectConversion(const ConversionCase<T>& c) {
    // Prefixing "v: " makes each case a one-key map.
    const YAML::Node node = YAML::Load(std::string("v: ") + c.yamlValue);
    T value = c.before;
    EXPECT_EQ(InitFromYaml<T>(node, "v", value), c.converts) << "v: " << c.yamlValue;
    EXPECT_EQ(value, c.after) << "v: " << c.yamlValue;
}

// The unsigned long cases assume a 64-bit type, where "18446744073709551615" equals this maximum.
constexpr unsigned long kULongMax = std::numeric_limits<unsigned long>::max();
constexpr int kIntMax = std::numeric_limits<int>::max();
constexpr int kIntMin = std::numeric_limits<int>::min();
constexpr long kLongMax = std::numeric_limits<long>::max();
constexpr long kLongMin = std::numeric_limits<long>::min();

TEST(InitFromYaml, UnsignedLong) {
    // A 0x or 0X prefix reads hexadecimal, and a leading 0 reads octal, so "010" gives 8. Overflow
    // stores the maximum and returns false. Quoting keeps the spaces, so "'12   '" reaches the
    // parser as "12   ".
    const ConversionCase<unsigned long> cases[] = {
        {"42", 7, true, 42},
        {"0x10", 7, true, 16},
        {"0X1f", 7, true, 31},
        {"010", 7, true, 8},
        {"0", 7, true, 0},
        {"+5", 7, true, 5},
        {"'12   '", 7, true, 12},      // trailing white space is allowed
        {"-1", 7, false, 7},           // refused before reading, value kept
        {"-0", 7, false, 7},
        {"12 MB", 7, false, 12},       // leading number stored
        {"abc", 7, false, 0},          // no leading digit stores 0
        {"'  12'", 7, false, 0},       // leading white space is not skipped
        {"09", 7, false, 0},           // 9 is no octal digit
        {"0x", 7, false, 0},
        {"18446744073709551615", 7, true, kULongMax},
        {"18446744073709551616", 7, false, kULongMax},
        {"99999999999999999999999", 7, false, kULongMax},
        {"0xFFFFFFFFFFFFFFFFF", 7, false, kULongMax},
        {"~", 7, false, 7},
        {"", 7, false, 7},
        {"[1, 2]", 7, false, 7},
        {"{a: 1}", 7, false, 7},
    };
    for (const auto& c : cases) {
        ExpectConversion(c);
    }
}

TEST(InitFromYaml, Int) {
    // Signed types accept negative hexadecimal and octal, e.g. "-0x10" gives -16. Out-of-range
    // values are clamped to the minimum or maximum and reported false. "1.5" stops at the dot,
    // storing 1.
    const ConversionCase<int> cases[] = {
        {"-12", 7, true, -12},
        {"-0x10", 7, true, -16},
        {"-010", 7, true, -8},
        {"2147483647", 7, true, kIntMax},
        {"-2147483648", 7, true, kIntMin},
        {"2147483648", 7, false, kIntMax},
        {"-2147483649", 7, false, kIntMin},
        {"99999999999999999999999", 7, false, kIntMax},
        {"3 days", 7, false, 3},
        {"-x", 7, false, 0},
        {"1.5", 7, false, 1},
        {"~", 7, false, 7},
    };
    for (const auto& c : cases) {
        ExpectConversion(c);
    }
}

TEST(InitFromYaml, Long) {
    // Both limits convert exactly, and one past either one clamps. The hexadecimal form of the
    // maximum also converts.
    const ConversionCase<long> cases[] = {
        {"3600", 7, true, 3600},
        {"-3600", 7, true, -3600},
        {"9223372036854775807", 7, true, kLongMax},
        {"-9223372036854775808", 7, true, kLongMin},
        {"9223372036854775808", 7, false, kLongMax},
        {"-9223372036854775809", 7, false, kLongMin},
        {"0x7fffffffffffffff", 7, true, kLongMax},
    };
    for (const auto& c : cases) {
        ExpectConversion(c);
    }
}

TEST(InitFromYaml, Bool) {
    // Lowercase, capitalised and all-uppercase spellings convert. Mixed case such as "yES", the
    // digits "1" and "0", and other words fail and leave the value unchanged; the paired "yES"
    // cases show this for both starting values.
    const ConversionCase<bool> cases[] = {
        {"y", false, true, true},      {"n", true, true, false},      {"Yes", false, true, true},
        {"YES", false, true, true},    {"no", true, true, false},     {"true", false, true, true},
        {"False", true, true, false},  {"ON", false, true, true},      {"off", true, true, false},
        {"Off", true, true, false},    {"yES", false, false, false},  {"yES", true, false, true},
        {"tRUE", false, false, false}, {"1", false, false, false},    {"0", true, false, true},
        {"enabled", true, false, true}, {"~", true, false, true},     {"[yes]", false, false, false},
    };
    for (const auto& c : cases) {
        ExpectConversion(c);
    }
}

TEST(InitFromYaml, String) {
    // Any scalar converts to its text, including "10" and an empty quoted string. Null, empty,
    // sequence and map values fail and keep "old".
    const ConversionCase<std::string> cases[] = {
        {"10", "old", true, "10"},
        {"'  spaced  '", "old", true, "  spaced  "},
        {"\"\"", "old", true, ""},
        {"~", "old", false, "old"},
        {"", "old", false, "old"},
        {"[a]", "old", false, "old"},
        {"{a: b}", "old", false, "old"},
    };
    for (const auto& c : cases) {
        ExpectConversion(c);
    }
}

TEST(InitFromYaml, AbsentKeyKeepsTheValue) {
    // A missing key returns false and writes nothing, for numbers and strings alike.
    const YAML::Node node = YAML::Load("other: 1");
    unsigned long number = 7;
    std::string text = "old";
    EXPECT_FALSE(InitFromYaml(node, "v", number));
    EXPECT_FALSE(InitFromYaml(node, "v", text));
    EXPECT_EQ(number, 7u);
    EXPECT_EQ(text, "old");
}

TEST(InitFromYaml, LookupInAPlainValueRaises) {
    // The root is a scalar, so looking up "v" throws BadSubscript instead of returning false.
    // Callers need a map or a null node.
    const YAML::Node node = YAML::Load("just text");
    int value = 7;
    EXPECT_THROW(InitFromYaml(node, "v", value), YAML::BadSubscript);
}

}  // namespace
}  // namespace Zembrix::Kzp::ConfigurationTypes
