#include "common/UrlUtils.h"

#include <chrono>
#include <random>
#include <stdexcept>

#include <boost/regex.hpp>

#include <gtest/gtest.h>

#include "LogCapture.h"

using namespace Zembrix::Kzp;
namespace KzpTest = Zembrix::Kzp::Test;

namespace {

struct EncodeCase {
    std::string input;
    std::string encoded;
};

const EncodeCase encodeCases[] = {
    {"a b/c?d=e&f", "a%20b/c?d=e&f"},
    {"\n", "%0A"},
    {"%", "%25"},
    {"+:", "%2B%3A"},
    {"-_.AZaz09", "-_.AZaz09"},
    {"\xC3\xA9", "%C3%A9"},
    {std::string("\0", 1), "%00"},
    {"", ""},
};

TEST(UrlEncode, EncodesEveryByteOutsideTheKeptSet) {
    for (const auto& c : encodeCases) {
        EXPECT_EQ(UrlEncode(c.input), c.encoded) << c.input;
    }
}

TEST(UrlDecode, DecodesEscapesAndKeepsPlus) {
    const EncodeCase cases[] = {
        {"%41%42c", "ABc"},
        {"a+b", "a+b"},
        {"%c3%A9", "\xC3\xA9"},
        {"%4gz", "\x04z"},  // the number ends at the first non-digit, yet three characters are consumed
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UrlDecode(c.input), c.encoded) << c.input;
    }
    for (const auto& c : encodeCases) {
        EXPECT_EQ(UrlDecode(c.encoded), c.input) << c.encoded;
    }
}

TEST(UrlDecode, InvalidEscapeFailsWithTheInputInTheText) {
    for (const std::string input : {"%zz", "ab%", "ab%4", "%%41"}) {
        try {
            UrlDecode(input);
            ADD_FAILURE() << "no exception for " << input;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), input + " : url encoding is invalid");
        }
    }
}

struct UriCase {
    std::string uri;
    bool matches;
    ParsedURI parts;
};

const UriCase uriCases[] = {
    {"https://host:8443/api/items?a=b", true, {"https", "host", "8443", "/api/items", "a=b"}},
    {"host", true, {"", "host", "", "", ""}},
    {"HTTP://Host/", true, {"HTTP", "Host", "", "/", ""}},
    {"http://crl.example.test/ca.crl", true, {"http", "crl.example.test", "", "/ca.crl", ""}},
    {"ws://10.0.0.1:80", true, {"ws", "10.0.0.1", "80", "", ""}},
    {"host?a=b", true, {"", "host?a=b", "", "", ""}},  // the host part takes "?" and "=" too
    {"ftp://host", false, {}},
    {"http://user:pw@host/", false, {}},
    {"host/path?flag", false, {}},
    {"http://ho st/", false, {}},
    {"http://host:port/", false, {}},
    {"", false, {}},
};

TEST(ParseURI, SplitsOrRejects) {
    for (const auto& c : uriCases) {
        KzpTest::LogCapture log;
        const ParsedURI parsed = ParseURI(c.uri);
        EXPECT_EQ(parsed.scheme, c.parts.scheme) << c.uri;
        EXPECT_EQ(parsed.host, c.parts.host) << c.uri;
        EXPECT_EQ(parsed.port, c.parts.port) << c.uri;
        EXPECT_EQ(parsed.path, c.parts.path) << c.uri;
        EXPECT_EQ(parsed.query, c.parts.query) << c.uri;
        EXPECT_EQ(log.Has("Utils", error, "Cannot parse URI " + c.uri), !c.matches) << log.AllText();
    }
}

TEST(ParseURI, MegabyteInputsReturn) {
    KzpTest::LogCapture log;  // keeps the megabyte lines off the console
    const std::string mega(1 << 20, 'a');
    const std::string inputs[] = {
        mega,                                  // one huge host
        "http://host/" + mega,                 // huge path
        "http://host/" + mega + "?x",          // huge path, then a query that never matches
        "http://host/p?" + mega + "=" + mega,  // huge query
        mega + " ",                            // no match at the very end
        std::string(1 << 20, '/'),
        "http://h/" + std::string(1 << 19, '/') + "?" + std::string(1 << 19, '='),
        "http://h:" + std::string(1 << 20, '1') + "x",
    };
    for (const auto& input : inputs) {
        const auto start = std::chrono::steady_clock::now();
        const ParsedURI parsed = ParseURI(input);
        (void)parsed;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << input.substr(0, 20);
        SUCCEED() << "returned after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                         .count()
                  << " ms";
    }
    EXPECT_EQ(ParseURI(mega).host, mega);
    EXPECT_EQ(ParseURI("http://host/p?" + mega + "=" + mega).query, mega + "=" + mega);
    EXPECT_EQ(ParseURI("http://host/" + mega).path, "/" + mega);
}

// The scanner must give exactly the groups of the regular expression. Boost's
// backtracking engine is the reference; on short texts it is quick.
TEST(ParseURI, AgreesWithTheRegularExpressionOnShortTexts) {
    const boost::regex expression(R"((([httpsw]{2,5})://)?([^/ :]+)(:(\d+))?(/([^ ?]+)?)?/?\??([^/ ]+\=[^/ ]+)?)",
                                  boost::regex::ECMAScript | boost::regex::icase);
    const std::string alphabet = "hTpsw:/ ?=a1.";
    std::minstd_rand random(12345);
    KzpTest::LogCapture log;
    int matched = 0;
    for (int round = 0; round < 50000; ++round) {
        std::string text;
        const std::size_t length = random() % 14;
        if (random() % 3 == 0) {
            text = (random() % 2 ? "http://" : "Ws://");
        }
        for (std::size_t i = 0; i < length; ++i) {
            text += alphabet[random() % alphabet.size()];
        }
        boost::smatch match;
        ParsedURI expected;
        if (boost::regex_match(text, match, expression)) {
            ++matched;
            const auto group = [&](int i) { return match[i].matched ? match[i].str() : std::string(); };
            expected = {group(2), group(3), group(5), group(6), group(8)};
        }
        const ParsedURI parsed = ParseURI(text);
        ASSERT_EQ(parsed.scheme, expected.scheme) << "[" << text << "]";
        ASSERT_EQ(parsed.host, expected.host) << "[" << text << "]";
        ASSERT_EQ(parsed.port, expected.port) << "[" << text << "]";
        ASSERT_EQ(parsed.path, expected.path) << "[" << text << "]";
        ASSERT_EQ(parsed.query, expected.query) << "[" << text << "]";
    }
    EXPECT_GT(matched, 2500);
}

}  // namespace

namespace Zembrix::Kzp {
namespace {

TEST(RedactUrlCredentials, MasksEveryUserInformationForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"bob:s3cret@proxy:3128", "***:***@proxy:3128"},
        {"http://bob:s3cret@proxy:3128/p", "http://***:***@proxy:3128/p"},
        // The last "@" of the authority ends the user information.
        {"bob:p@ss@proxy:3128", "***:***@proxy:3128"},
        {"http://bob:p@ss@proxy", "http://***:***@proxy"},
        {"user:pass word@host", "***:***@host"},
        {"t0ken@proxy:3128", "***@proxy:3128"},
        {"https://t0ken@proxy", "https://***@proxy"},
        {"socks5://t0ken@[::1]:1080", "socks5://***@[::1]:1080"},
        // Nothing to mask.
        {"bob@example.com", "bob@example.com"},
        {"http://host/a@b", "http://host/a@b"},
        {"http://@host", "http://@host"},
        {"@host:1", "@host:1"},
        {"proxy:3128", "proxy:3128"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(RedactUrlCredentials(input), expected) << input;
    }
}

}  // namespace
}  // namespace Zembrix::Kzp
