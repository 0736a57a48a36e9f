#include <gtest/gtest.h>

#include "net/HTTPServerLocation.h"

namespace Zembrix::Kzp::Net {
namespace {

struct LocationCase {
    const char* name;
    const char* url;
    const char* host;
    std::uint16_t port;
    Protocol protocol;
    const char* error;  // nullptr when the URL parses
};

class LocationParseTest : public ::testing::TestWithParam<LocationCase> {};

TEST_P(LocationParseTest, ParsesOrRefuses) {
    const auto& c = GetParam();
    if (c.error != nullptr) {
        try {
            HTTPServerLocation location(c.url);
            FAIL() << "parsed " << location.host;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        return;
    }
    const HTTPServerLocation location(c.url);
    EXPECT_EQ(location.host, c.host);
    EXPECT_EQ(location.port, c.port);
    EXPECT_EQ(location.protocol, c.protocol);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, LocationParseTest,
    ::testing::Values(
        LocationCase{"HttpsWithPort", "https://core.example:9443", "core.example", 9443, Protocol::Https, nullptr},
        LocationCase{"HttpsWithoutPortKeeps80", "https://core.example", "core.example", 80, Protocol::Https, nullptr},
        LocationCase{"NoSchemeIsHttp", "127.0.0.1:8443", "127.0.0.1", 8443, Protocol::Http, nullptr},
        LocationCase{"PathAndQueryIgnored", "http://h:81/a/b?x=1", "h", 81, Protocol::Http, nullptr},
        LocationCase{"PortZero", "http://h:0", "h", 0, Protocol::Http, nullptr},
        LocationCase{"PortMax", "http://h:65535", "h", 65535, Protocol::Http, nullptr},
        LocationCase{"PortTooBig", "http://h:65536", "", 0, Protocol::Http,
                     "String has too big value for uint16_t: 65536"},
        LocationCase{"WsScheme", "ws://h:1", "", 0, Protocol::Http, "Unknown protocol: ws"},
        LocationCase{"Empty", "", "", 0, Protocol::Http, "could not parse URI"}),
    [](const auto& info) { return std::string(info.param.name); });

// The scheme in capitals is refused; which of the two refusals applies
// depends on the shared URI splitter's letter-case rule.
TEST(LocationCapitalSchemeTest, IsRefused) {
    EXPECT_THROW(HTTPServerLocation("HTTPS://h:1"), std::invalid_argument);
}

TEST(ParseProtocolStringTest, ExactNamesOnly) {
    EXPECT_EQ(ParseProtocolString("http"), Protocol::Http);
    EXPECT_EQ(ParseProtocolString("https"), Protocol::Https);
    try {
        ParseProtocolString("HTTP");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Unknown protocol: HTTP");
    }
}

TEST(Stou16Test, ConvertsAndRefuses) {
    std::size_t used = 0;
    EXPECT_EQ(Utils::Stou16(std::string("  42x"), &used), 42);
    EXPECT_EQ(used, 4u);
    EXPECT_EQ(Utils::Stou16(std::string("ff"), nullptr, 16), 255);
    EXPECT_THROW(Utils::Stou16(std::string("abc")), std::invalid_argument);
    EXPECT_THROW(Utils::Stou16(std::string("99999999999999999999999")), std::out_of_range);
    try {
        Utils::Stou16(std::string("070000"));
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "String has too big value for uint16_t: 70000");
    }
}

}  // namespace
}  // namespace Zembrix::Kzp::Net
