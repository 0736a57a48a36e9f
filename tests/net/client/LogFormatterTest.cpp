#include <gtest/gtest.h>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "net/HTTPLogFormatter.h"

namespace Zembrix::Kzp::Net {
namespace {

namespace http = boost::beast::http;
using Detail::RedactSensitiveValues;

constexpr std::size_t kNoLimit = std::string::npos;

struct RedactCase {
    const char* name;
    const char* input;
    const char* expected;
};

class RedactTest : public ::testing::TestWithParam<RedactCase> {};

TEST_P(RedactTest, MasksValuesOfSensitiveMembers) {
    EXPECT_EQ(RedactSensitiveValues(GetParam().input, kNoLimit), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RedactTest,
    ::testing::Values(
        RedactCase{"StringValue", R"({"Password" : "hunter2", "user":"bob"})", R"({"Password" : "***", "user":"bob"})"},
        RedactCase{"Number", R"({"token":12345,"a":1})", R"({"token":"***","a":1})"},
        RedactCase{"Object", R"({"secret":{"a":"}","b":[1]},"x":2})", R"({"secret":"***","x":2})"},
        RedactCase{"Array", R"({"api_key":["a","b"]})", R"({"api_key":"***"})"},
        RedactCase{"NullTrueFalseVisible", R"({"pwd":null,"token":true,"secret":false})",
                   R"({"pwd":null,"token":true,"secret":false})"},
        RedactCase{"NestedDepth", R"({"a":{"b":{"refresh_token":"r"}}})", R"({"a":{"b":{"refresh_token":"***"}}})"},
        RedactCase{"HyphenNotListed", R"({"api-key":"v"})", R"({"api-key":"v"})"},
        RedactCase{"EscapedNameNotMatched", R"({"pass\u0077ord":"v"})", R"({"pass\u0077ord":"v"})"},
        RedactCase{"NameAsValueOnly", R"({"kind":"password","b":1})", R"({"kind":"password","b":1})"},
        RedactCase{"EmptyValueBeforeComma", R"({"token":,"a":1})", R"({"token":"***","a":1})"},
        RedactCase{"EmptyValueBeforeBrace", R"({"token":})", R"({"token":"***"})"},
        RedactCase{"UnclosedValueDropsRest", R"({"token":"abc, a:1})", R"({"token":"***")"},
        RedactCase{"EscapedQuoteInValue", R"({"secret":"a\"b","c":1})", R"({"secret":"***","c":1})"},
        RedactCase{"MismatchedContainerDropsRest", R"({"secret":[1}, "x":"leak"})", R"({"secret":"***")"},
        RedactCase{"ProxyUrlCredentials", R"({"proxy":{"http":"bob:s3cret@proxy.example:8080"}})",
                   R"({"proxy":{"http":"***:***@proxy.example:8080"}})"},
        RedactCase{"ProxyUrlWithScheme", R"({"https":"http://bob:s3cret@proxy:3128"})",
                   R"({"https":"http://***:***@proxy:3128"})"},
        RedactCase{"PasswordWithAt", R"({"http":"bob:p@ss@proxy:3128"})", R"({"http":"***:***@proxy:3128"})"},
        RedactCase{"PasswordWithBlank", R"({"http":"user:pass word@proxy:3128"})", R"({"http":"***:***@proxy:3128"})"},
        RedactCase{"BareTokenWithPort", R"({"http":"t0ken@proxy:3128"})", R"({"http":"***@proxy:3128"})"},
        RedactCase{"BareTokenWithScheme", R"({"http":"http://t0ken@proxy"})", R"({"http":"http://***@proxy"})"},
        RedactCase{"MailAddressKept", R"({"mail":"bob@example.com"})", R"({"mail":"bob@example.com"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RedactTest, PlantedSecretUnderEverySensitiveNameNeverAppears) {
    const char* names[] = {"secret",        "password",      "passwd",         "pwd",           "passphrase",
                           "token",         "access_token",  "accesstoken",    "id_token",      "idtoken",
                           "refresh_token", "refreshtoken",  "api_key",        "apikey",        "client_secret",
                           "clientsecret",  "private_key",   "privatekey",     "recoverykey",   "recovery_key",
                           "recoverykeys",  "recovery_keys", "recoverypassword", "recovery_password"};
    const std::string planted = "PLANTED-7f3a";
    for (const char* name : names) {
        std::string upper = name;
        upper[0] = static_cast<char>(std::toupper(upper[0]));
        for (const auto& value : {"\"" + planted + "\"", planted, "{\"x\":\"" + planted + "\"}", "[\"" + planted + "\"]"}) {
            const std::string body = std::string("{\"a\":1,\n \"") + upper + "\":\t" + value + ",\"b\":2}";
            const std::string out = RedactSensitiveValues(body, kNoLimit);
            EXPECT_EQ(out.find(planted), std::string::npos) << out;
            EXPECT_NE(out.find("\"***\""), std::string::npos) << out;
            EXPECT_NE(out.find("\"b\":2"), std::string::npos) << out;
        }
    }
}

TEST(RedactTest, LimitCutsTheOutputExactly) {
    const std::string body = R"({"token":"abcdef","data":"0123456789"})";
    EXPECT_EQ(RedactSensitiveValues(body, 12), R"({"token":"**)");
    EXPECT_EQ(RedactSensitiveValues(body, 0), "");
}

struct EndpointCase {
    const char* name;
    std::vector<std::string> prefixes;
    const char* target;
    bool excluded;
};

class EndpointComparatorTest : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(EndpointComparatorTest, MatchesPrefixesOfThePath) {
    const EndpointComparator comparator(GetParam().prefixes);
    EXPECT_EQ(comparator.CompareEndpoints(GetParam().target), GetParam().excluded);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndpointComparatorTest,
    ::testing::Values(EndpointCase{"SlashPrefixSamePath", {"/api/v1/env/"}, "/api/v1/env", true},
                      EndpointCase{"BelowPrefix", {"/api/v1/env/"}, "/api/v1/env/x?q=1", true},
                      EndpointCase{"QueryCut", {"/a/"}, "/a?x=/b", true},
                      EndpointCase{"FragmentCut", {"/a/"}, "/a#frag", true},
                      EndpointCase{"LongerSegmentWithoutSlash", {"/api/v1/env"}, "/api/v1/environment", true},
                      EndpointCase{"SiblingNotMatched", {"/api/v1/env/"}, "/api/v1/environment", false},
                      EndpointCase{"CaseSensitive", {"/API/"}, "/api/", false},
                      EndpointCase{"EmptyTarget", {""}, "", false},
                      EndpointCase{"OnlyQuery", {""}, "?a=1", false},
                      EndpointCase{"EmptyPrefixExcludesAll", {""}, "/x", true},
                      EndpointCase{"EmptyList", {}, "/x", false}),
    [](const auto& info) { return std::string(info.param.name); });

http::request<http::string_body> JsonRequest(const std::string& target, const std::string& body,
                                             const std::string& type = "application/json") {
    http::request<http::string_body> request{http::verb::post, target, 11};
    request.set(http::field::content_type, type);
    request.body() = body;
    return request;
}

TEST(HTTPLogFormatterTest, RequestLineAndMaskedBody) {
    const HTTPLogFormatter formatter(HTTPLoggingSettings{});
    EXPECT_EQ(formatter.FormatRequest(JsonRequest("/a?b=1", R"({"password":"x"})")),
              "POST /a?b=1\n{\"password\":\"***\"}");
    EXPECT_EQ(formatter.FormatRequest(JsonRequest("/a", "plain", "text/plain")), "POST /a\nplain");
}

struct BodyOmittedCase {
    const char* name;
    const char* contentType;
    const char* contentEncoding;
    const char* target;
};

class RequestBodyOmittedTest : public ::testing::TestWithParam<BodyOmittedCase> {};

TEST_P(RequestBodyOmittedTest, OnlyTheMethodLineIsLogged) {
    HTTPLoggingSettings settings;
    settings.requestExcludes = {"/secret/"};
    const HTTPLogFormatter formatter(settings);
    auto request = JsonRequest(GetParam().target, R"({"a":1})", GetParam().contentType);
    if (*GetParam().contentEncoding != '\0') {
        request.set(http::field::content_encoding, GetParam().contentEncoding);
    }
    EXPECT_EQ(formatter.FormatRequest(request), std::string("POST ") + GetParam().target);
}

INSTANTIATE_TEST_SUITE_P(Cases, RequestBodyOmittedTest,
                         ::testing::Values(BodyOmittedCase{"Charset", "application/json; charset=utf-8", "", "/a"},
                                           BodyOmittedCase{"OtherCase", "Application/JSON", "", "/a"},
                                           BodyOmittedCase{"Binary", "application/octet-stream", "", "/a"},
                                           BodyOmittedCase{"Encoded", "application/json", "gzip", "/a"},
                                           BodyOmittedCase{"Excluded", "application/json", "", "/secret?x=1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HTTPLogFormatterTest, BufferBodyLoggedAsHex) {
    const HTTPLogFormatter formatter(HTTPLoggingSettings{});
    unsigned char bytes[] = {1, 171};
    http::request<http::buffer_body> request{http::verb::put, "/up", 11};
    request.set(http::field::content_type, "application/json");
    request.body().data = bytes;
    request.body().size = sizeof bytes;
    request.body().more = false;
    EXPECT_EQ(formatter.FormatRequest(request), "PUT /up\n01ab");
}

// An upload that will not be logged is never turned into text: the body
// claims a terabyte, of which only a few bytes exist, so converting it at all
// fails the test (an allocation far beyond the limit, or a read past them).
TEST(HTTPLogFormatterTest, BufferBodyThatIsNotLoggedIsNeverConverted) {
    HTTPLoggingSettings settings;
    settings.requestExcludes = {"/quiet/"};
    const HTTPLogFormatter formatter(settings);
    unsigned char bytes[4] = {};
    for (const char* type : {"", "application/octet-stream", "application/json"}) {
        http::request<http::buffer_body> request{http::verb::put, *type == '\0' ? "/up" : "/quiet/up", 11};
        if (*type != '\0') {
            request.set(http::field::content_type, type);
        }
        request.body().data = bytes;
        request.body().size = std::size_t{1} << 40;
        request.body().more = false;
        EXPECT_EQ(formatter.FormatRequest(request), std::string("PUT ") + std::string(request.target())) << type;
    }
}

TEST(HTTPLogFormatterTest, ResponseBodyCutMaskedAndExcluded) {
    HTTPLoggingSettings settings;
    settings.responseLogLimit = 20;
    settings.responseExcludes = {"/quiet/"};
    const HTTPLogFormatter formatter(settings);
    http::response<http::string_body> response{http::status::ok, 11};
    response.body() = R"({"access_token":"abc","more":"0123456789"})";
    EXPECT_EQ(formatter.FormatResponse(response, JsonRequest("/x", "")), "POST /x: 200\n{\"access_token\":\"***");
    EXPECT_EQ(formatter.FormatResponse(response, JsonRequest("/quiet", "")), "POST /quiet: 200");

    settings.responseLogLimit = 0;
    settings.responseExcludes.clear();
    const HTTPLogFormatter silent(settings);
    EXPECT_EQ(silent.FormatResponse(response, JsonRequest("/x", "")), "POST /x: 200");
}

}  // namespace
}  // namespace Zembrix::Kzp::Net
