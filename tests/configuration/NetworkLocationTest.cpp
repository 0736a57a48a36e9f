#include "configuration/NetworkLocation.h"

#include <cctype>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "configuration/Configuration.h"
#include "configuration/TryExtractIPAndPort.h"

namespace Zembrix::Kzp {
namespace {

using ConfigurationTypes::UnitLocation;

struct ExtractCase {
    const char* text;
    // The return value expected from the call.
    bool ok;
    const char* host;  // the value expected afterwards
    std::uint16_t port;
};

class ExtractIPAndPort : public ::testing::TestWithParam<ExtractCase> {};

// Splitting at the last colon lets "::1:80" give host "::1" and port 80, while "[::1]:9000" keeps
// its brackets in the host.
TEST_P(ExtractIPAndPort, SplitsAtTheLastColon) {
    const ExtractCase& c = GetParam();
    // Sentinels that no successful case produces, so an output written on failure is caught.
    std::string host = "unchanged";
    std::uint16_t port = 1;
    EXPECT_EQ(TryExtractIPAndPort(c.text, host, port), c.ok);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
}

// 65535 is accepted and 65536 is refused; 4294967376 is 2^32 + 80, so it would read as 80 if the
// port wrapped in 32 bits. Leading zeros are accepted ("000080" gives 80), while an empty host or
// port, a sign, a space, a trailing letter or a newline anywhere is refused.
INSTANTIATE_TEST_SUITE_P(TryExtractIPAndPort, ExtractIPAndPort,
                         ::testing::Values(ExtractCase{"0.0.0.0:8080", true, "0.0.0.0", 8080},
                                           ExtractCase{"[::1]:9000", true, "[::1]", 9000},
                                           ExtractCase{"::1:80", true, "::1", 80},
                                           ExtractCase{"localhost:65535", true, "localhost", 65535},
                                           ExtractCase{"h:0", true, "h", 0},
                                           ExtractCase{"h:000080", true, "h", 80},
                                           ExtractCase{"127.0.0.1:65536", false, "unchanged", 1},
                                           ExtractCase{"127.0.0.1:70000", false, "unchanged", 1},
                                           ExtractCase{"127.0.0.1:4294967376", false, "unchanged", 1},
                                           ExtractCase{"127.0.0.1:99999999999999999999", false, "unchanged", 1},
                                           ExtractCase{"127.0.0.1", false, "unchanged", 1},
                                           ExtractCase{":9772", false, "unchanged", 1},
                                           ExtractCase{"127.0.0.1:", false, "unchanged", 1},
                                           ExtractCase{"127.0.0.1:80x", false, "unchanged", 1},
                                           ExtractCase{"127.0.0.1:-80", false, "unchanged", 1},
                                           ExtractCase{"127.0.0.1: 80", false, "unchanged", 1},
                                           ExtractCase{"127.0.0.1:80\n", false, "unchanged", 1},
                                           ExtractCase{"evil\nhost:80", false, "unchanged", 1},
                                           ExtractCase{"", false, "unchanged", 1}),
                         [](const ::testing::TestParamInfo<ExtractCase>& info) {
                             // The case number keeps names unique where texts differ only
                             // in characters that a test name cannot hold.
                             std::string name = std::to_string(info.index) + "_";
                             for (const char* c = info.param.text; *c != '\0'; ++c) {
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return name;
                         });

// `megabyte` is 1048576 letters; `colons` is 2^19 copies of ":1", so it holds 524288 colons and is
// valid, with everything before the last colon as the host and port 1. A search that rescanned the
// text at each colon would take far longer than the five-second bound.
TEST(TryExtractIPAndPort, LongInputsReturnPromptly) {
    const std::string megabyte(1 << 20, 'a');
    const std::string colons = [] {
        std::string s;
        for (int i = 0; i < (1 << 19); ++i) {
            s += ":1";
        }
        return s;
    }();
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {megabyte, false},
        {megabyte + ":80", true},
        {megabyte + ":80a", false},
        {colons + "x", false},
        {colons, true},
    };
    for (const auto& c : cases) {
        std::string host;
        std::uint16_t port = 0;
        const auto start = std::chrono::steady_clock::now();
        // Only the last eight characters are printed, since echoing a megabyte of input would bury
        // the failure; every input here is longer than that.
        EXPECT_EQ(TryExtractIPAndPort(c.text, host, port), c.ok) << c.text.substr(c.text.size() - 8);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}

struct ListenCase {
    const char* name;
    const char* yaml;
    const char* host;
    std::uint16_t port;
};

class ListenSection : public ::testing::TestWithParam<ListenCase> {};

TEST_P(ListenSection, GivesTheLocationOrTheDefault) {
    Kzp::Test::LoadConfiguration(GetParam().yaml);
    const UnitLocation location = Configuration::Get().GetSetting<UnitLocation>();
    EXPECT_EQ(location.host, GetParam().host);
    EXPECT_EQ(location.port, GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(
    UnitLocation, ListenSection,
    ::testing::Values(ListenCase{"AnyAddress", "listen:\n  http: 0.0.0.0:8080\n", "0.0.0.0", 8080},
                      ListenCase{"BracketedIPv6", "listen:\n  http: '[::1]:9000'\n", "[::1]", 9000},
                      ListenCase{"PortTooLarge", "listen:\n  http: 127.0.0.1:70000\n", "127.0.0.1", 9772},
                      ListenCase{"NoPort", "listen:\n  http: 10.0.0.1\n", "127.0.0.1", 9772},
                      ListenCase{"NoHost", "listen:\n  http: ':9772'\n", "127.0.0.1", 9772},
                      ListenCase{"NoHttpKey", "listen:\n  https: 10.0.0.1:1\n", "127.0.0.1", 9772},
                      ListenCase{"SectionWithoutValue", "listen:\n", "127.0.0.1", 9772},
                      ListenCase{"HttpNull", "listen:\n  http: ~\n", "127.0.0.1", 9772},
                      ListenCase{"HttpList", "listen:\n  http: [10.0.0.1:1]\n", "127.0.0.1", 9772},
                      ListenCase{"NoSection", "logger: {}\n", "127.0.0.1", 9772}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Zembrix::Kzp
