/*
 * Tests the string helpers: stripping white space from the edges, removing a set of characters,
 * converting between UTF-8 and wide strings, and Base64. Base64 decoding stops at the first
 * character outside the alphabet and keeps what it has decoded so far, without raising an error.
 */
#include "common/StringUtils.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "common/Base64.h"

using namespace Zembrix::Kzp;

namespace {

// Only leading and trailing white space goes; inner spaces stay.
TEST(StripEdgeSpaces, RemovesOnlyEdgeWhiteSpace) {
    const std::pair<std::string, std::string> cases[] = {
        {" \t \t", ""},
        {"\t a b \n", "a b"},
        {"\v\f\rx\r", "x"},
        {"\xA0x\xA0", "\xA0x\xA0"},  // high bytes are never white space
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(Utils::StripEdgeSpaces(input), expected);
    }
}

TEST(RemoveSymbols, RemovesEveryCharacterOfTheSet) {
    // Each character of the set is removed wherever it appears; an empty set leaves the input
    // unchanged.
    EXPECT_EQ(Utils::RemoveSymbols("value\r\n", "\n\r\t"), "value");
    EXPECT_EQ(Utils::RemoveSymbols("a\tb\nc", "\n\r\t"), "abc");
    EXPECT_EQ(Utils::RemoveSymbols("abc", ""), "abc");
}

TEST(WideStrings, RoundTripWithSurrogatePairs) {
    const std::string utf8 = "a\xC3\xA9\xF0\x9F\x98\x80";  // a, e acute, U+1F600
    // The code point above U+FFFF becomes two 16-bit units, so three characters give a wide size
    // of 4.
    const std::wstring wide = to_wstring(utf8);
    ASSERT_EQ(wide.size(), 4u);
    EXPECT_EQ(wide[0], L'a');
    EXPECT_EQ(wide[1], static_cast<wchar_t>(0xE9));
    EXPECT_EQ(wide[2], static_cast<wchar_t>(0xD83D));
    EXPECT_EQ(wide[3], static_cast<wchar_t>(0xDE00));
    EXPECT_EQ(to_string(wide), utf8);
}

TEST(WideStrings, InvalidInputThrowsRangeErrors) {
    try {
        // A lone low surrogate has no UTF-8 form; the message names the direction of the
        // conversion.
        to_string(std::wstring(1, static_cast<wchar_t>(0xDC00)));
        ADD_FAILURE();
    } catch (const std::range_error& e) {
        EXPECT_STREQ(e.what(), "wstring_convert::to_bytes");
    }
    try {
        to_wstring("a\xFF");
        ADD_FAILURE();
    } catch (const std::range_error& e) {
        EXPECT_STREQ(e.what(), "wstring_convert::from_bytes");
    }
}

TEST(Base64, Encodes) {
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "YWJj"}, {"a", "YQ=="}, {"ab", "YWI="}, {"", ""}, {std::string("\xFF\x00\xFE", 3), "/wD+"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(EncodeStringBase64(input), expected);
    }
}

TEST(Base64, DecodesAndStopsQuietlyAtTheFirstForeignCharacter) {
    const std::pair<std::string, std::string> cases[] = {
        {"YWJj", "abc"},
        {"YWJj\nZGVm", "abc"},  // stops at the line feed
        {"YW", "a"},
        {"YWI", "ab"},
        {"Y", ""},
        {"YQ==ZGVm", "a"},  // stops at the pad
        {"YW*Jj", "a"},
        {"/wD+", std::string("\xFF\x00\xFE", 3)},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(DecodeBase64String(input), expected) << input;
    }
}

}  // namespace
