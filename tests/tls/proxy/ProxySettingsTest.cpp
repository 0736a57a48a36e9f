/*
 * Checks ProxySettings and its Components: how "user:password@host:port" text is split, which
 * texts throw and with what masked message, and how the no-proxy list decides per host. It also
 * covers reading settings from JSON, writing them back, and how TrySetupFromEnvironment picks up
 * the proxy variables. Parsing and no-proxy cases are table-driven. The JSON and environment tests
 * also search the captured log to check that the user names and passwords used there do not appear
 * in it.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "LogCapture.h"
#include "common/Json.h"
#include "tls/ProxySettings.h"

namespace Zembrix::Kzp {
namespace {

using Test::LogCapture;
using Components = ProxySettings::Components;

// One accepted text and the fields it must yield; uri must come back as the input text unchanged.
struct ParseCase {
    const char* name;
    const char* text;
    const char* host;
    std::uint16_t port;
    const char* user;
    const char* password;
};

class ProxyTextTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ProxyTextTest, ParsesUserPasswordHostPort) {
    const auto& c = GetParam();
    const Components entry(c.text);
    EXPECT_EQ(entry.host, c.host);
    EXPECT_EQ(entry.port, c.port);
    EXPECT_EQ(entry.user, c.user);
    EXPECT_EQ(entry.password, c.password);
    EXPECT_EQ(entry.uri, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ProxyTextTest,
    ::testing::Values(ParseCase{"HostPort", "proxy.lan:8080", "proxy.lan", 8080, "", ""},
                      ParseCase{"CredentialsDefaultPort", "bob:pw@proxy.lan", "proxy.lan", 3128, "bob", "pw"},
                      ParseCase{"PasswordWithColon", "bob:p:w@h:1", "h", 1, "bob", "p:w"},
                      ParseCase{"UserWithAt", "bob@corp:pw@h", "h", 3128, "bob@corp", "pw"},
                      ParseCase{"EmptyCredentials", ":@h", "h", 3128, "", ""},
                      ParseCase{"Empty", "", "", 3128, "", ""},
                      ParseCase{"BlankBeforePort", "h: 8080", "h", 8080, "", ""},
                      ParseCase{"PlusSign", "h:+8080", "h", 8080, "", ""},
                      ParseCase{"TrailingPath", "h:8080/x", "h", 8080, "", ""},
                      ParseCase{"PortZero", "h:0", "h", 0, "", ""},
                      ParseCase{"PortMax", "h:65535", "h", 65535, "", ""},
                      ParseCase{"SchemeWithCredentials", "http://bob:pw@h:3129", "h", 3129, "http", "//bob:pw"}),
    [](const auto& info) { return std::string(info.param.name); });

// One refused text; message is the exception's what() text, and outOfRange tells whether
// std::out_of_range or std::invalid_argument must be thrown.
struct BadCase {
    const char* name;
    const char* text;
    const char* message;
    bool outOfRange;
};

class ProxyTextRefusedTest : public ::testing::TestWithParam<BadCase> {};

// Any other exception type is not caught here and fails the test; reaching FAIL means the text was
// accepted.
TEST_P(ProxyTextRefusedTest, Throws) {
    const auto& c = GetParam();
    try {
        Components entry(c.text);
        FAIL() << "accepted " << entry.host << ":" << entry.port;
    } catch (const std::out_of_range& e) {
        EXPECT_TRUE(c.outOfRange);
        EXPECT_STREQ(e.what(), c.message);
    } catch (const std::invalid_argument& e) {
        EXPECT_FALSE(c.outOfRange);
        EXPECT_STREQ(e.what(), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ProxyTextRefusedTest,
    ::testing::Values(
        // What stands before the "@" is masked whole: it may be a bare token.
        BadCase{"CredentialsWithoutColon", "bob@h", "Error occurred while parsing credentials part of uri: '***@h'",
                false},
        BadCase{"TokenWithAtAndBlank", "t0k en@x@h:1",
                "Error occurred while parsing credentials part of uri: '***@h:1'", false},
        BadCase{"ColonAlone", "h:", "stoi", false}, BadCase{"Letters", "h:abc", "stoi", false},
        BadCase{"SchemeWithoutCredentials", "http://h:8080", "stoi", false},
        BadCase{"BracketedIPv6", "[::1]:8080", "stoi", false},
        BadCase{"BeyondInt", "h:99999999999", "stoi", true},
        // Refused instead of narrowed to 16 bits.
        BadCase{"AbovePortRange", "h:70000", "stoi", true}, BadCase{"Negative", "h:-1", "stoi", true}),
    [](const auto& info) { return std::string(info.param.name); });

// With nothing set, neither entry counts as configured and GetSettings returns a default entry
// with port 3128. HasSettings(true) is satisfied by either entry. GetSettings(true) returns the
// HTTP member itself when HTTPS is empty, and GetSettings(false) returns the HTTP member even when
// only HTTPS is set; the address comparisons show a reference to the member, not a copy.
TEST(ProxySettingsTest, DefaultsAndFallbackToHttpEntry) {
    ProxySettings settings;
    EXPECT_FALSE(settings.HasSettings(false));
    EXPECT_FALSE(settings.HasSettings(true));
    EXPECT_EQ(settings.GetSettings(true).port, 3128);
    EXPECT_TRUE(settings.IsProxyAllowedForHost("anything"));

    settings.http = Components("h1:1");
    EXPECT_TRUE(settings.HasSettings(true));
    EXPECT_EQ(&settings.GetSettings(true), &settings.http);

    ProxySettings onlyHttps;
    onlyHttps.https = Components("h2:2");
    EXPECT_FALSE(onlyHttps.HasSettings(false));
    EXPECT_TRUE(onlyHttps.HasSettings(true));
    EXPECT_EQ(&onlyHttps.GetSettings(true), &onlyHttps.https);
    EXPECT_EQ(&onlyHttps.GetSettings(false), &onlyHttps.http);
}

// One no-proxy list, one host, and whether the proxy may be used for that host.
struct NoProxyCase {
    const char* name;
    const char* list;
    const char* host;
    bool allowed;
};

class NoProxyTest : public ::testing::TestWithParam<NoProxyCase> {};

TEST_P(NoProxyTest, DecidesPerHost) {
    ProxySettings settings;
    settings.SetNoProxySettings(GetParam().list);
    EXPECT_EQ(settings.IsProxyAllowedForHost(GetParam().host), GetParam().allowed);
}

// A lone "*" turns the proxy off for every host; next to other items, with a blank, or with a
// trailing comma it is only an exact entry matching the host "*". Items are neither trimmed nor
// case-folded, and empty items are skipped. An item starting with "." matches that domain and its
// subdomains but not "xb.c". A lone "." thus matches the empty host (exact "") and any host ending
// in ".".
INSTANTIATE_TEST_SUITE_P(Lists, NoProxyTest,
                         ::testing::Values(NoProxyCase{"StarRefusesAll", "*", "x.y", false},
                                           NoProxyCase{"StarWithOther", "*,a", "x.y", true},
                                           NoProxyCase{"StarWithBlank", " *", "x.y", true},
                                           NoProxyCase{"StarWithComma", "*,", "x.y", true},
                                           NoProxyCase{"StarAsExactEntry", "*,a", "*", false},
                                           NoProxyCase{"DotDomainItself", ".b.c", "b.c", false},
                                           NoProxyCase{"DotDomainSub", ".b.c", "a.b.c", false},
                                           NoProxyCase{"DotDomainLetters", ".b.c", "xb.c", true},
                                           NoProxyCase{"DotDomainOther", ".b.c", "b.d", true},
                                           NoProxyCase{"DotDomainShort", ".b.c", "c", true},
                                           NoProxyCase{"ExactOnly", "b.c", "b.c", false},
                                           NoProxyCase{"ExactNotSub", "b.c", "a.b.c", true},
                                           NoProxyCase{"NoCaseFolding", "B.c", "b.c", true},
                                           NoProxyCase{"NoTrimming", "a, b", "b", true},
                                           NoProxyCase{"EmptyItemsSkipped", "a,,b,", "b", false},
                                           NoProxyCase{"LoneDotSuffix", ".", "host.", false},
                                           NoProxyCase{"LoneDotEmptyHost", ".", "", false},
                                           NoProxyCase{"LoneDotPlainHost", ".", "host", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each SetNoProxy call replaces both sets; a leading-dot item adds its name without the dot to
// exact and the whole item to suffixes, so ".c" gives exact {"c"} and suffixes {".c"}.
TEST(HostComparatorTest, ListIsReplacedWhole) {
    HostComparator comparator;
    comparator.SetNoProxy("a,,b,");
    EXPECT_EQ(comparator.exact, (std::unordered_set<std::string>{"a", "b"}));
    comparator.SetNoProxy(".c");
    EXPECT_EQ(comparator.exact, (std::unordered_set<std::string>{"c"}));
    EXPECT_EQ(comparator.suffixes, (std::vector<std::string>{".c"}));
}

// Serialises compactly, so the expected texts carry no whitespace.
std::string ToText(const rapidjson::Document& document) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    return buffer.GetString();
}

// Parses the text and hands the document to ParseProxySettingsJSON, returning its result.
ProxySettings Read(const char* json) {
    rapidjson::Document document;
    document.Parse(json);
    return ParseProxySettingsJSON(document);
}

// The log records only whether user and password are empty, then port and host, while the writer
// restores the full text including both credentials.
TEST(ProxySettingsJsonTest, RoundTripWithCredentialsLogsNoSecret) {
    LogCapture log;
    const auto settings = Read(R"({"http":"bob:S3CRET@proxy.lan:8080"})");
    EXPECT_EQ(settings.http.user, "bob");
    EXPECT_EQ(settings.http.password, "S3CRET");
    EXPECT_EQ(settings.http.port, 8080);
    EXPECT_EQ(ToText(ProxySettingsToJSON(settings)), R"({"http":"bob:S3CRET@proxy.lan:8080"})");
    EXPECT_TRUE(log.Contains("Found HTTP proxy = [non-empty user] [non-empty password] 8080 proxy.lan"));
    EXPECT_EQ(log.AllText().find("S3CRET"), std::string::npos);
    EXPECT_EQ(log.AllText().find("bob"), std::string::npos);
}

// A bare host gets port 3128. An entry that throws is logged with its masked message and left
// empty, while other members such as noProxy are still read, and the writer then leaves the empty
// entry out. An empty string yields no settings and writes "{}". For a repeated key the first
// value is used.
TEST(ProxySettingsJsonTest, ReaderCasesAndTheirRecords) {
    LogCapture log;
    const auto bare = Read(R"({"http":"proxy.lan"})");
    EXPECT_EQ(bare.http.port, 3128);
    EXPECT_TRUE(log.Contains("Found HTTP proxy = [empty user] [empty password] 3128 proxy.lan"));

    const auto badHttps = Read(R"({"https":"bob@proxy.lan","noProxy":"a,b"})");
    EXPECT_FALSE(badHttps.https.host.size());
    EXPECT_EQ(badHttps.noProxy, "a,b");
    EXPECT_TRUE(log.Contains("Failed to parse https proxy settings Error occurred while parsing credentials part of "
                             "uri: '***@proxy.lan'"));
    EXPECT_EQ(log.AllText().find("bob"), std::string::npos);
    EXPECT_EQ(ToText(ProxySettingsToJSON(badHttps)), R"({"noProxy":"a,b"})");

    Read(R"({"http":"proxy.lan:"})");
    EXPECT_TRUE(log.Contains("Failed to parse http proxy settings stoi"));

    const auto empty = Read(R"({"http":""})");
    EXPECT_FALSE(empty.HasSettings(false));
    EXPECT_EQ(ToText(ProxySettingsToJSON(empty)), "{}");

    const auto first = Read(R"({"http":"one:1","http":"two:2"})");
    EXPECT_EQ(first.http.host, "one");
}

// A member that is present but not a string throws std::runtime_error naming the member, instead
// of being logged and skipped like a bad proxy text.
TEST(ProxySettingsJsonTest, NonStringMembersFailTheReader) {
    for (const auto& [json, text] : {std::pair{R"({"http":5})", "Can not parse http: Stringexpected"},
                                     std::pair{R"({"noProxy":null})", "Can not parse noProxy: Stringexpected"}}) {
        try {
            Read(json);
            FAIL() << json;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), text);
        }
    }
}

// Members are written as noProxy, http, https, and an unset HTTPS entry is omitted even though
// GetSettings(true) would fall back to HTTP.
TEST(ProxySettingsJsonTest, WriterOrderAndNoFallbackForHttps) {
    ProxySettings settings;
    settings.http = Components("h:1");
    EXPECT_EQ(ToText(ProxySettingsToJSON(settings)), R"({"http":"h:1"})");
    settings.https = Components("s:2");
    settings.SetNoProxySettings(".lan");
    EXPECT_EQ(ToText(ProxySettingsToJSON(settings)), R"({"noProxy":".lan","http":"h:1","https":"s:2"})");
}

class EnvironmentTest : public ::testing::Test {
protected:
    // setenv changes persist for the whole process, so each test starts with all six variables
    // removed, keeping values from earlier tests and from the calling shell out.
    void SetUp() override {
        for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
            ::unsetenv(name);
        }
    }
    LogCapture log;
};

// With no variable set the call returns false, and every record on the ProxySettings channel is at
// trace severity.
TEST_F(EnvironmentTest, NothingSet) {
    ProxySettings settings;
    EXPECT_FALSE(settings.TrySetupFromEnvironment());
    for (const auto& entry : log.ForChannel("ProxySettings")) {
        EXPECT_EQ(entry.severity, trace) << entry.message;
    }
}

// When both spellings are set the upper-case one is used, and uri keeps the text as given.
TEST_F(EnvironmentTest, UpperCaseWinsAndKeepsTheText) {
    ::setenv("HTTP_PROXY", "upper.lan:8080", 1);
    ::setenv("http_proxy", "lower.lan:9090", 1);
    ProxySettings settings;
    EXPECT_TRUE(settings.TrySetupFromEnvironment());
    EXPECT_EQ(settings.http.host, "upper.lan");
    EXPECT_EQ(settings.http.port, 8080);
    EXPECT_EQ(settings.http.uri, "upper.lan:8080");
    EXPECT_TRUE(log.Contains("Found HTTP proxy."));
}

// An empty HTTP_PROXY still counts as found, so http_proxy is not consulted; nothing is parsed and
// the call returns false.
TEST_F(EnvironmentTest, EmptyUpperCaseHidesLowerCase) {
    ::setenv("HTTP_PROXY", "", 1);
    ::setenv("http_proxy", "lower.lan", 1);
    ProxySettings settings;
    EXPECT_FALSE(settings.TrySetupFromEnvironment());
    EXPECT_TRUE(settings.http.host.empty());
    EXPECT_TRUE(log.Contains("Found HTTP proxy."));
}

// Lower-case names are read when upper-case ones are absent; an HTTPS entry alone is enough for
// true, and the HTTP entry stays empty. The NO_PROXY text is logged, the password is not.
TEST_F(EnvironmentTest, OnlyHttpsAndNoProxy) {
    ::setenv("https_proxy", "bob:PW-ENV@secure.lan", 1);
    ::setenv("no_proxy", ".lan,localhost", 1);
    ProxySettings settings;
    EXPECT_TRUE(settings.TrySetupFromEnvironment());
    EXPECT_EQ(settings.https.password, "PW-ENV");
    EXPECT_TRUE(settings.GetSettings(false).host.empty());
    EXPECT_FALSE(settings.IsProxyAllowedForHost("x.lan"));
    EXPECT_TRUE(log.Contains("Found HTTPS proxy."));
    EXPECT_TRUE(log.Contains("Found NO_PROXY: '.lan,localhost'."));
    EXPECT_EQ(log.AllText().find("PW-ENV"), std::string::npos);
}

// A failing text leaves the HTTP entry empty, but the HTTPS entry keeps host "http", the default
// port and the full text although its port was refused, and the call still returns true.
TEST_F(EnvironmentTest, BadValuesAreLoggedAndPartlyKept) {
    ::setenv("HTTP_PROXY", "bob@h", 1);
    ::setenv("HTTPS_PROXY", "http://h:8080", 1);
    ProxySettings settings;
    EXPECT_TRUE(settings.TrySetupFromEnvironment());
    EXPECT_TRUE(settings.http.host.empty());
    EXPECT_TRUE(log.Contains("Failed to parse http proxy from environment variable. Error occurred while parsing "
                             "credentials part of uri: '***@h'"));
    EXPECT_EQ(log.AllText().find("bob"), std::string::npos);
    // A scheme without credentials: the scheme's name is taken for the host.
    EXPECT_EQ(settings.https.host, "http");
    EXPECT_EQ(settings.https.port, 3128);
    EXPECT_EQ(settings.https.uri, "http://h:8080");
    EXPECT_TRUE(log.Contains("Failed to parse https proxy from  environment variable. stoi"));
}

}  // namespace
}  // namespace Zembrix::Kzp
