/*
 * Tests that pin down the REST layer's observable contract. They cover case-insensitive parameter
 * keys, operation names, and the status codes carried by errors. They check query-string scanning
 * and path-template matching, including on inputs long enough to expose recursion. They cover
 * route lookup, replacement and removal in HTTPController. RestHandler registration is checked
 * through a journaling controller, which records each register and unregister call and the
 * reference count.
 */
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include "modules/InterfacePtr.h"
#include "modules/Module.h"
#include "modules/ModulePtr.h"
#include "rest/HTTPController.h"
#include "rest/QueryParameters.h"
#include "rest/RestError.h"
#include "rest/RestHandler.h"
#include "rest/RestTypes.h"
#include "rest/RoutePattern.h"

namespace Zembrix::Kzp::Test {
namespace {

namespace http = boost::beast::http;
using Rest::ParameterMap;
using Rest::RestOperation;

// Authorization callback that accepts every role, so route tests depend only on path and method.
bool AnyClaim(const Role::RoleInfo&) {
    return true;
}

// Wraps a body in an OK response; each handler returns a distinct body so a test can tell which
// route ran.
Rest::RestResponse Reply(const std::string& body) {
    return Rest::RestResponse{Rest::ResponseCode::OK, body};
}

// ---- keys and log texts -------------------------------------------------

TEST(RestTypes, KeysDifferingOnlyInCaseAreOneKey) {
    // Keys compare case-insensitively: the second assignment overwrites the value of
    // "Content-Type", but the stored key keeps its first spelling, as the string check below
    // shows.
    ParameterMap map;
    map["Content-Type"] = "a";
    map["content-type"] = "b";
    map["b"] = "2";
    map["A"] = "1";
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map.at("CONTENT-TYPE"), "b");
    // Ordered by the upper-case form: "A", "B", "CONTENT-TYPE".
    EXPECT_EQ(Rest::RestHandlerParametersToStr(map), " 'A' = '1' 'b' = '2' 'Content-Type' = 'b'");
    // An empty map gives an empty string; otherwise each pair is printed with a leading space.
    EXPECT_EQ(Rest::RestHandlerParametersToStr({}), "");
    // '_' (0x5f) sorts after the upper-case letters it is compared with.
    EXPECT_TRUE(ci_lexi_comparator{}("a_", "A_b"));
    // 'Z' (0x5a) is below '_' (0x5f).
    EXPECT_TRUE(ci_lexi_comparator{}("Z", "_"));
    // This returns false only because 'z' is upper-cased to 0x5a first; as raw lower case, 0x7a,
    // it would sort after '_'.
    EXPECT_FALSE(ci_lexi_comparator{}("_", "z"));
}

TEST(RestTypes, OperationNames) {
    EXPECT_EQ(Rest::OperationName(RestOperation::POST), "POST");
    EXPECT_EQ(Rest::OperationName(RestOperation::GET), "GET");
    EXPECT_EQ(Rest::OperationName(RestOperation::PUT), "PUT");
    EXPECT_EQ(Rest::OperationName(RestOperation::DELETE), "DELETE");
    // The inner catch checks the message and then rethrows, so EXPECT_THROW still sees the
    // exception type.
    EXPECT_THROW(
        {
            try {
                // 4 is cast to a value outside the four named operations, to reach the error path.
                Rest::OperationName(static_cast<RestOperation>(4));
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Unrecognized rest operation");
                throw;
            }
        },
        std::runtime_error);
}

TEST(RestTypes, ErrorsCarryTheirStatus) {
    // The list is built in an immediately invoked lambda because unique_ptr cannot be moved out of
    // the const elements of an initializer list.
    const std::vector<std::pair<int, std::unique_ptr<Rest::rest_error>>> errors = [] {
        std::vector<std::pair<int, std::unique_ptr<Rest::rest_error>>> list;
        list.emplace_back(400, std::make_unique<Rest::bad_request>("m"));
        list.emplace_back(401, std::make_unique<Rest::unauthorized>("m"));
        list.emplace_back(404, std::make_unique<Rest::not_found>("m"));
        list.emplace_back(500, std::make_unique<Rest::internal_error>("m"));
        // 409 has no dedicated subclass here, so the base class takes the code explicitly.
        list.emplace_back(409, std::make_unique<Rest::rest_error>("m", 409));
        return list;
    }();
    for (const auto& [code, error] : errors) {
        EXPECT_EQ(error->code, code);
        EXPECT_STREQ(error->what(), "m");
    }
}

// ---- query strings ------------------------------------------------------

struct QueryCase {
    // Serves both as the label printed on failure and as the generated test-name suffix.
    const char* name;
    std::string query;
    std::map<std::string, std::string> expected;
};

// Lets gtest print only the case name instead of dumping the struct's bytes.
void PrintTo(const QueryCase& c, std::ostream* os) {
    *os << c.name;
}

class QueryScan : public ::testing::TestWithParam<QueryCase> {};

TEST_P(QueryScan, GivesThePairs) {
    const ParameterMap parsed = Rest::ParseQueryParameters(GetParam().query);
    // The result is copied into an ordinary std::map so it can be compared with the expected pairs
    // using exact, case-sensitive keys.
    const std::map<std::string, std::string> got(parsed.begin(), parsed.end());
    EXPECT_EQ(got, GetParam().expected);
}

// Names stop at a dot, so "x.y" restarts the name at "y". Values stop at the first character
// outside letters, digits, '.', '-' and '_'. For example, "%41" leaves a empty, so a is skipped,
// and "c%20d" gives "c". Pairs without a value are dropped, and no percent-decoding is done.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueryScan,
    ::testing::Values(QueryCase{"Empty", "", {}}, QueryCase{"QuestionMarkOnly", "?", {}},
                      QueryCase{"TwoPairs", "?a=1&b=two", {{"a", "1"}, {"b", "two"}}},
                      QueryCase{"LaterPairWins", "?a=1&a=2", {{"a", "2"}}},
                      // The key keeps the first spelling; the value is the later one.
                      QueryCase{"LaterPairWinsAcrossCase", "?A=1&a=2", {{"A", "2"}}},
                      QueryCase{"DotsOnlyInValues", "?x.y=1.5&v=.a-_", {{"y", "1.5"}, {"v", ".a-_"}}},
                      QueryCase{"NoDecoding", "?a=%41&b=c%20d", {{"b", "c"}}},
                      QueryCase{"EmptyValueSkipped", "?a=&b=2", {{"b", "2"}}},
                      QueryCase{"ValueRunsToNextBadChar", "?a=1b=2&c=3", {{"a", "1b"}, {"c", "3"}}},
                      QueryCase{"NoAmpersandNeeded", "?a=1;b=2", {{"a", "1"}, {"b", "2"}}},
                      QueryCase{"TrailingAmpersand", "?k=v&", {{"k", "v"}}},
                      QueryCase{"NameWithoutValue", "?flag&x=1", {{"x", "1"}}},
                      QueryCase{"Plus", "?a=b+c", {{"a", "b"}}}),
    [](const ::testing::TestParamInfo<QueryCase>& info) { return std::string(info.param.name); });

TEST(QueryScan, LongQueriesAreLinear) {
    // Sizes at which a recursive matcher overflows its stack.
    const std::string longName(200000, 'n');
    const std::string longValue(200000, 'v');
    // The name is 200000 characters long.
    EXPECT_EQ(Rest::ParseQueryParameters("?" + longName + "=1").at(longName), "1");
    EXPECT_EQ(Rest::ParseQueryParameters("?k=" + longValue).at("k"), longValue);
    // 20000 pairs with a trailing '&'; every pair must survive, up to the last name, "p19999".
    std::string many = "?";
    for (int i = 0; i < 20000; ++i) {
        many += "p" + std::to_string(i) + "=" + std::to_string(i) + "&";
    }
    const ParameterMap parsed = Rest::ParseQueryParameters(many);
    EXPECT_EQ(parsed.size(), 20000u);
    EXPECT_EQ(parsed.at("p19999"), "19999");
    // A string of only '=' characters, with no '?', gives no pairs.
    EXPECT_TRUE(Rest::ParseQueryParameters(std::string(200000, '=')).empty());
}

// ---- path templates -----------------------------------------------------

struct PatternCase {
    const char* name;
    std::string pathTemplate;
    std::string path;
    bool matches;
    // Checked only when matches is true.
    std::vector<std::string> captures;
};

void PrintTo(const PatternCase& c, std::ostream* os) {
    *os << c.name;
}

class Pattern : public ::testing::TestWithParam<PatternCase> {};

TEST_P(Pattern, MatchesWholePath) {
    const Rest::RoutePattern pattern(GetParam().pathTemplate);
    // Seeded with "stale" so a successful match must replace earlier contents rather than append
    // to them.
    std::vector<std::string> captures{"stale"};
    EXPECT_EQ(pattern.Match(GetParam().path, captures), GetParam().matches);
    if (GetParam().matches) {
        EXPECT_EQ(captures, GetParam().captures);
    }
}

// Literals compare case-insensitively, but captures keep the path's case. A parameter takes
// exactly one non-empty segment without a dot. Template parts the scan cannot take are dropped, so
// "/a/{x}/{y}" behaves as "/a/{x}".
INSTANTIATE_TEST_SUITE_P(
    Cases, Pattern,
    ::testing::Values(
        PatternCase{"Literal", "/update/consume", "/update/consume", true, {}},
        PatternCase{"LiteralOtherCase", "/healthcheck", "/HEALTHCHECK", true, {}},
        PatternCase{"LiteralPrefixOnly", "/update/consume", "/update", false, {}},
        PatternCase{"LiteralLonger", "/update", "/update/consume", false, {}},
        PatternCase{"LiteralTrailingSlash", "/update", "/update/", false, {}},
        PatternCase{"LiteralExtraChars", "/status", "/statusx", false, {}},
        PatternCase{"Parameter", "/items/{id}", "/items/ab-1_2", true, {"ab-1_2"}},
        PatternCase{"ParameterKeepsCase", "/items/{id}", "/ITEMS/AbC", true, {"AbC"}},
        PatternCase{"ParameterNoDot", "/items/{id}", "/items/a.b", false, {}},
        PatternCase{"ParameterEmpty", "/items/{id}", "/items/", false, {}},
        PatternCase{"ParameterOneSegment", "/items/{id}", "/items/a/b", false, {}},
        PatternCase{"ParameterMissing", "/items/{id}", "/items", false, {}},
        PatternCase{"TwoParameters", "/a/{x}/b/{y}", "/a/1/b/2", true, {"1", "2"}},
        // Parts the template scan does not take are dropped from the pattern.
        PatternCase{"ParameterAfterParameterDropped", "/a/{x}/{y}", "/a/1", true, {"1"}},
        PatternCase{"LeadingParameterDropped", "/{id}/a", "/a", true, {}},
        PatternCase{"DotDropped", "/a.b", "/a", true, {}},
        PatternCase{"TemplateTrailingSlashDropped", "/a/", "/a", true, {}},
        PatternCase{"NoLiteralMatchesOnlyEmpty", "/{id}", "", true, {}},
        PatternCase{"NoLiteralRefusesSlash", "/{id}", "/x", false, {}},
        PatternCase{"NotUnderBasePath", "/status", "status", false, {}}),
    [](const ::testing::TestParamInfo<PatternCase>& info) { return std::string(info.param.name); });

TEST(Pattern, LongHostilePathsCostNoStack) {
    const Rest::RoutePattern pattern("/items/{id}");
    std::vector<std::string> captures;
    // 1 << 20 = 1048576 characters in a single captured segment.
    EXPECT_TRUE(pattern.Match("/items/" + std::string(1 << 20, 'a'), captures));
    std::string slashes;
    // 100000 "/a" segments (200000 characters) must be rejected without deep recursion.
    for (int i = 0; i < 100000; ++i) {
        slashes += "/a";
    }
    EXPECT_FALSE(pattern.Match(slashes, captures));
}

// ---- route table ----------------------------------------------------------

Net::StringRequest Request(http::verb method, const std::string& target) {
    // In Beast, version 11 means HTTP/1.1.
    Net::StringRequest request{method, target, 11};
    return request;
}

// Calls the route a request finds and returns its reply body.
std::string Call(const HTTPController& controller, http::verb method, const std::string& path,
                 ParameterMap* uriParameters = nullptr) {
    // The path is passed separately from the request target and is relative to the base URI; the
    // target is used only in the not-found message, as LookupFailures shows.
    HandlerInfo info = controller.GetHandlerInfo(Request(method, path), path);
    if (uriParameters) {
        *uriParameters = info.uriParameters;
    }
    // The route pointer is used without a check; lookup failures surface as exceptions before this
    // line.
    return info.route->handler(Rest::RestRequest{}).body;
}

TEST(RouteTable, RegisteringAgainReplacesTheHandler) {
    HTTPController controller;
    controller.RegisterHandler(RestOperation::PUT, "/standby", AnyClaim, [](Rest::RestRequest) { return Reply("first"); });
    // A second registration for the same operation and path replaces the first handler.
    controller.RegisterHandler(RestOperation::PUT, "/standby", AnyClaim, [](Rest::RestRequest) { return Reply("second"); });
    EXPECT_EQ(Call(controller, http::verb::put, "/standby"), "second");
    controller.UnregisterHandler(RestOperation::PUT, "/standby");
    EXPECT_THROW(Call(controller, http::verb::put, "/standby"), Rest::not_found);
}

TEST(RouteTable, OperationsAreIndependent) {
    HTTPController controller;
    controller.RegisterHandler(RestOperation::GET, "/standby", AnyClaim, [](Rest::RestRequest) { return Reply("get"); });
    controller.RegisterHandler(RestOperation::PUT, "/standby", AnyClaim, [](Rest::RestRequest) { return Reply("put"); });
    controller.UnregisterHandler(RestOperation::PUT, "/standby");
    // Unregistering a path that was never registered is a no-op and does not throw.
    controller.UnregisterHandler(RestOperation::DELETE, "/never-registered");
    EXPECT_EQ(Call(controller, http::verb::get, "/standby"), "get");
    EXPECT_THROW(Call(controller, http::verb::put, "/standby"), Rest::not_found);
    // POST was never registered for this path, so it fails like a missing path.
    EXPECT_THROW(Call(controller, http::verb::post, "/standby"), Rest::not_found);
}

// "/a/b" sorts before "/a/{id}" because 'b' (0x62) is below '{' (0x7b), so the literal is tried
// first whatever the registration order.
TEST(RouteTable, FirstTemplateInByteOrderWins) {
    HTTPController controller;
    controller.RegisterHandler(RestOperation::GET, "/a/{id}", AnyClaim, [](Rest::RestRequest) { return Reply("param"); });
    controller.RegisterHandler(RestOperation::GET, "/a/b", AnyClaim, [](Rest::RestRequest) { return Reply("literal"); });
    ParameterMap parameters;
    EXPECT_EQ(Call(controller, http::verb::get, "/a/b", &parameters), "literal");
    // A literal match yields no URI parameters, clearing those from any earlier call.
    EXPECT_TRUE(parameters.empty());
    EXPECT_EQ(Call(controller, http::verb::get, "/a/B", &parameters), "literal");
    EXPECT_EQ(Call(controller, http::verb::get, "/a/c", &parameters), "param");
    // The parameter is named after the text between the braces, and its value is the segment's
    // text.
    EXPECT_EQ(parameters, (ParameterMap{{"id", "c"}}));
}

TEST(RouteTable, LookupFailures) {
    HTTPController controller;
    controller.RegisterHandler(RestOperation::GET, "/x", AnyClaim, [](Rest::RestRequest) { return Reply(""); });
    try {
        controller.GetHandlerInfo(Request(http::verb::get, "/api/ynx-agent/v1/y?q=1"), "/y");
        FAIL() << "no route expected";
    } catch (const Rest::not_found& e) {
        // The message quotes the full target, including the base path and the query, not the
        // relative path.
        EXPECT_STREQ(e.what(), "Handler for '/api/ynx-agent/v1/y?q=1' not found.");
    }
    // Methods outside the four operations are rejected as bad requests before any path lookup.
    for (const http::verb method : {http::verb::patch, http::verb::head, http::verb::options}) {
        try {
            controller.GetHandlerInfo(Request(method, "/x"), "/x");
            FAIL() << "unknown method expected";
        } catch (const Rest::bad_request& e) {
            EXPECT_STREQ(e.what(), "Unknown HTTP-method");
        }
    }
}

TEST(RouteTable, BaseUriNamesTheUnit) {
    HTTPController controller;
    EXPECT_EQ(controller.BaseURI(), "/api/ynx-agent/v1");
    // A freshly constructed controller reports port 0.
    EXPECT_EQ(controller.GetPort(), 0);
}

// ---- scoped registration --------------------------------------------------

// A controller that journals what is registered with it.
class JournalingController : public Module, public HTTPControllerInterface {
public:
    // Calls the handler at registration time, so the journal shows which handler each registration
    // carried.
    void RegisterHandler(RestOperation operation, const std::string& path, const Rest::AuthorizeCallback&,
                         const Rest::HandlerFunc& handler) override {
        calls.push_back("register " + Rest::OperationName(operation) + " " + path + " " +
                        handler(Rest::RestRequest{}).body);
    }
    void UnregisterHandler(RestOperation operation, const std::string& path) override {
        calls.push_back("unregister " + Rest::OperationName(operation) + " " + path);
    }
    std::string BaseURI() const override { return "/base"; }

    std::vector<std::string> calls;
};

TEST(RestHandler, RegistersForItsLifetimeAndMovesOwnership) {
    JournalingController controller;
    // Wraps a stack object, so the reference counts below are the only lifetime checks.
    const InterfacePtr<HTTPControllerInterface> handle(ModulePtr(&controller), nullptr);
    {
        std::vector<Rest::RestHandler> routes;
        routes.emplace_back(handle, RestOperation::PUT, "/configuration", [](Rest::RestRequest) { return Reply("h1"); },
                            AnyClaim);
        routes.emplace_back(handle, RestOperation::GET, "/standby", [](Rest::RestRequest) { return Reply("h2"); },
                            AnyClaim);
        // Growing the vector moved the first registration: still one route.
        Rest::RestHandler moved(std::move(routes.front()));
        routes.erase(routes.begin());
        EXPECT_EQ(controller.calls, (std::vector<std::string>{"register PUT /configuration h1",
                                                              "register GET /standby h2"}));
        // Three references: this handle, the RestHandler left in the vector, and the moved one;
        // the moved-from object holds none.
        EXPECT_EQ(controller.References(), 3);
    }
    // moved is destroyed before routes, so PUT unregisters first. Only two unregistrations occur,
    // so moved-from objects unregister nothing.
    EXPECT_EQ(controller.calls, (std::vector<std::string>{"register PUT /configuration h1", "register GET /standby h2",
                                                          "unregister PUT /configuration", "unregister GET /standby"}));
    // Only the test's own handle remains.
    EXPECT_EQ(controller.References(), 1);
}

TEST(RestHandler, EmptyHandleRegistersNothing) {
    // A default-constructed handle reaches no controller.
    const InterfacePtr<HTTPControllerInterface> empty;
    bool called = false;
    {
        Rest::RestHandler route(empty, RestOperation::GET, "/x", [&](Rest::RestRequest) {
            called = true;
            return Reply("");
        }, AnyClaim);
    }
    // The handler never ran: RestHandler itself did not call it, and there was no controller to
    // register with.
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace Zembrix::Kzp::Test
