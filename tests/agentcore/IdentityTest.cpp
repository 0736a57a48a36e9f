/*
 * Tests the identity side of TulvonProxy: fetching, caching and verifying auth tokens, the
 * agent-id cache file and its permissions, the resource-id, registration and unit queries, and the
 * proxy settings. Each test scripts the fake agent-core library through WithState, or the fake
 * HTTP server through SetReply and QueueReply. It then calls the proxy and checks the result, the
 * library call counts from Calls, the log lines in log_, the fake clock and the files on disk.
 * Tables of cases become parameterized suites whose test names come from each case's name field.
 * Tests that replace proxy_ call InitializeOrFail again, after scripting state, before using it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "ConfigText.h"
#include "FifoRelease.h"
#include "ProxyFixture.h"
#include "agentcore/QmbClient.h"
#include "agentcore/UnitState.h"
#include "common/Json.h"

namespace Zembrix::Kzp::Test {
namespace {

using namespace std::chrono_literals;

// Log channel under which every expected proxy message is looked up.
const char* const kChannel = "TulvonProxy";

class IdentityTest : public ProxyTest {
protected:
    // Runs before each test, so proxy_ is initialized against the default fake state unless a test
    // rebuilds it.
    void SetUp() override { InitializeOrFail(); }

    // Reads the whole file; when it cannot be opened nothing is streamed and the result is empty.
    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Masks with 0777 to keep only permission bits, so results compare directly with 0600 or 0644.
    // stat follows symlinks, so a link reports its target's mode. A failed stat is recorded as a
    // non-fatal failure and leaves the zeroed mode, 0.
    static unsigned Mode(const std::string& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 0777;
    }
};

// ------------------------------------------------------------------- tokens

struct TokenFailureCase {
    const char* name;
    // Library function the fake is scripted to fail.
    const char* function;
    // Getter under test, called on the initialized proxy.
    std::function<std::string(TulvonProxy&)> get;
    // Error line the failure must produce.
    const char* logText;
};

const TokenFailureCase kTokenFailureCases[] = {
    {"Bearer", "qmb_client_get_auth_token", [](TulvonProxy& p) { return p.GetAuthorizationToken(false); },
     "Couldn't get auth token: scripted failure of qmb_client_get_auth_token"},
    {"Upstream", "qmb_client_get_global_auth_token", [](TulvonProxy& p) { return p.GetUpstreamToken("scope"); },
     "Couldn't get upstream auth token: scripted failure of qmb_client_get_global_auth_token"},
};

class TokenFailureTest : public IdentityTest, public ::testing::WithParamInterface<TokenFailureCase> {};

// globalTokens is seeded so that an empty result can only come from the scripted failure (code 7
// on every call), not from a missing scope.
TEST_P(TokenFailureTest, FailureIsLoggedAndGivesAnEmptyToken) {
    WithState([](auto& state) {
        state.globalTokens["scope"] = "upstream";
        state.failAlways[GetParam().function] = 7;
    });
    EXPECT_EQ(GetParam().get(*proxy_), "");
    EXPECT_TRUE(log_.Has(kChannel, error, GetParam().logText));
}

// The generator uses the case name, giving test names such as Getters/TokenFailureTest.Bearer.
INSTANTIATE_TEST_SUITE_P(Getters, TokenFailureTest, ::testing::ValuesIn(kTokenFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Without refresh the first token stays cached even after the library's token changes. A refresh
// fetches the new one, and a failed refresh returns empty but leaves the cached token in place.
TEST_F(IdentityTest, BearerTokenIsCachedUntilRefreshAndAFailedRefreshKeepsIt) {
    EXPECT_EQ(proxy_->GetAuthorizationToken(false), "token-one");
    WithState([](auto& state) { state.authToken = "token-two"; });
    EXPECT_EQ(proxy_->GetAuthorizationToken(false), "token-one");
    // Two reads, one library call: the second read came from the cache.
    EXPECT_EQ(Calls("qmb_client_get_auth_token"), 1u);

    EXPECT_EQ(proxy_->GetAuthorizationToken(true), "token-two");

    WithState([](auto& state) { state.failNext["qmb_client_get_auth_token"] = {7}; });
    EXPECT_EQ(proxy_->GetAuthorizationToken(true), "");
    // The failed refresh at 195 did not clear the cache, so token-two is still returned.
    EXPECT_EQ(proxy_->GetAuthorizationToken(false), "token-two");
}

TEST_F(IdentityTest, TokensLongerThanTheFirstBufferArriveWhole) {
    // A 5000-byte token must come back intact, not truncated.
    const std::string token(5000, 'k');
    WithState([&token](auto& state) {
        state.authToken = token;
        // The "g" suffix tells the upstream token apart from the bearer token.
        state.globalTokens[""] = token + "g";
    });
    EXPECT_EQ(proxy_->GetAuthorizationToken(true), token);
    EXPECT_EQ(proxy_->GetUpstreamToken(""), token + "g");
}

TEST_F(IdentityTest, UpstreamTokenIsAskedForItsScopeEveryTime) {
    WithState([](auto& state) {
        state.globalTokens[""] = "no-scope";
        state.globalTokens["scope-a"] = "scope-a-token";
    });
    EXPECT_EQ(proxy_->GetUpstreamToken(""), "no-scope");
    EXPECT_EQ(proxy_->GetUpstreamToken("scope-a"), "scope-a-token");
    EXPECT_EQ(proxy_->GetUpstreamToken("scope-a"), "scope-a-token");
    // Three reads give three library calls: upstream tokens are never cached, not even for a
    // repeated scope.
    EXPECT_EQ(Calls("qmb_client_get_global_auth_token"), 3u);
}

// ------------------------------------------------------------ verification

struct GuardCase {
    const char* name;
    // Token handed to VerifyAuthorizationToken.
    std::string token;
    // Whether the fake library reports success for any token it knows.
    bool lenient;
    // Role callback that must admit at least one claim.
    bool (*accept)(const Role::RoleInfo&);
    bool expected;
    // Checked only when non-empty; an empty text asserts nothing about the log.
    const char* logText;  // empty: none expected
};

// Outcomes: a token passes only if the library accepts it and the callback admits one of its
// claims. Lenient library success is not enough on its own, and an unknown token is refused as
// invalid.
const GuardCase kGuardCases[] = {
    {"AdmittedClaim", "admin-token", false, &Role::AgentAdminAuthorizeCb, true, ""},
    {"RefusedClaim", "admin-token", false, &Role::TulvonAuthorizeCb, false, "Auth token is invalid."},
    {"LenientLibraryStillNeedsAnAdmittedClaim", "admin-token", true, &Role::TulvonAuthorizeCb, false,
     "Auth token carries no accepted role."},
    {"LenientLibraryWithAdmittedClaim", "admin-token", true, &Role::AgentAdminAuthorizeCb, true, ""},
    {"OneOfSeveralClaims", "multi-token", false, &Role::TulvonAuthorizeCb, true, ""},
    {"TokenWithoutClaimsUnderLenientLibrary", "bare-token", true, &Role::AgentAdminAuthorizeCb, false,
     "Auth token carries no accepted role."},
    {"UnknownToken", "forged", false, &Role::AgentAdminAuthorizeCb, false, "Auth token is invalid."},
};

class RoleGuardTest : public IdentityTest, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(RoleGuardTest, TokenPassesOnlyWithLibrarySuccessAndAnAdmittedClaim) {
    const GuardCase& c = GetParam();
    WithState([&c](auto& state) {
        state.lenientVerify = c.lenient;
        // Each claim is four strings in library order, delivered to the callback as RoleInfo
        // first, service, third and role.
        state.tokens["admin-token"] = {{"issuer", "ynx_agent", "audience", "admin"}};
        // With two claims, one admitted claim is enough for TulvonAuthorizeCb to pass.
        state.tokens["multi-token"] = {{"i", "update_controller", "a", "admin"}, {"i", "", "a", "agent"}};
        state.tokens["bare-token"] = {};
    });
    EXPECT_EQ(proxy_->VerifyAuthorizationToken(c.token, c.accept), c.expected);
    if (*c.logText != '\0') {
        EXPECT_TRUE(log_.Has(kChannel, error, c.logText));
    }
}

INSTANTIATE_TEST_SUITE_P(Tokens, RoleGuardTest, ::testing::ValuesIn(kGuardCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IdentityTest, EmptyTokenIsRefusedWithoutAskingTheLibrary) {
    EXPECT_FALSE(proxy_->VerifyAuthorizationToken("", Role::AgentAdminAuthorizeCb));
    // The empty token is refused before the library is called at all.
    EXPECT_EQ(Calls("qmb_client_verify_auth_token"), 0u);
}

TEST_F(IdentityTest, FailedCheckIsLoggedAndRefused) {
    WithState([](auto& state) {
        state.tokens["admin-token"] = {{"issuer", "ynx_agent", "audience", "admin"}};
        // The next two verify calls fail, with codes 3 and then 0.
        state.failNext["qmb_client_verify_auth_token"] = {3, 0};
    });
    EXPECT_FALSE(proxy_->VerifyAuthorizationToken("admin-token", Role::AgentAdminAuthorizeCb));
    EXPECT_TRUE(log_.Has(kChannel, error, "Couldn't verify auth token: scripted failure"));
    // Code 0 is an error object all the same, not a success.
    EXPECT_FALSE(proxy_->VerifyAuthorizationToken("admin-token", Role::AgentAdminAuthorizeCb));
}

TEST_F(IdentityTest, ClaimReachesTheCallbackAsARoleInfoInTheLibraryOrder) {
    WithState([](auto& state) { state.tokens["t"] = {{"issuer", "svc", "audience", "role"}}; });
    Role::RoleInfo seen;
    // The callback copies the claim it receives and admits it, so the test can inspect the field
    // mapping.
    proxy_->VerifyAuthorizationToken("t", [&seen](const Role::RoleInfo& claim) {
        seen = claim;
        return true;
    });
    EXPECT_EQ(seen.first, "issuer");
    EXPECT_EQ(seen.service, "svc");
    EXPECT_EQ(seen.third, "audience");
    EXPECT_EQ(seen.role, "role");
}

// ------------------------------------------------------------- identifiers

TEST_F(IdentityTest, AgentIdIsAskedOnceAndKeptInAPrivateCacheFileAcrossRestarts) {
    EXPECT_EQ(proxy_->GetAgentId(), "fake-agent-id");
    EXPECT_EQ(proxy_->GetAgentId(), "fake-agent-id");
    EXPECT_EQ(Calls("qmb_client_get_server_id"), 1u);
    // The cache file must hold the id under the "agentId" key and be readable only by its owner.
    EXPECT_NE(ReadFile(CACHE_PATH).find("\"agentId\""), std::string::npos);
    EXPECT_EQ(Mode(CACHE_PATH), 0600u);

    // A new process start finds the cached id.
    proxy_ = std::make_unique<TulvonProxy>();
    // Changing the library's id makes any new query visible; getting the old id back proves it
    // came from the cache file.
    WithState([](auto& state) { state.serverId = "another-id"; });
    InitializeOrFail();
    EXPECT_EQ(proxy_->GetAgentId(), "fake-agent-id");
    EXPECT_EQ(Calls("qmb_client_get_server_id"), 1u);

    // Removing the cache forces a new query, and the recreated file is again mode 0600.
    EXPECT_TRUE(proxy_->RemoveCacheFile());
    EXPECT_FALSE(boost::filesystem::exists(CACHE_PATH));
    EXPECT_EQ(proxy_->GetAgentId(), "another-id");
    EXPECT_EQ(Mode(CACHE_PATH), 0600u);
}

TEST_F(IdentityTest, CachedIdentifiersExpireAfterAnHour) {
    EXPECT_EQ(proxy_->GetAgentId(), "fake-agent-id");
    WithState([](auto& state) { state.serverId = "renewed-id"; });
    // 61 minutes is just past the one-hour lifetime of cached identifiers, so the next read
    // queries again.
    clock_->Advance(61min);
    EXPECT_EQ(proxy_->GetAgentId(), "renewed-id");
}

// A legacy cache with mode 0644 must be read, moved to the new path and restricted to 0600.
TEST_F(IdentityTest, LegacyCacheFileIsTakenOverAndRestricted) {
    proxy_ = std::make_unique<TulvonProxy>();
    {
        std::ofstream legacy(OLD_CACHE_PATH);
        legacy << R"({"agentId":"legacy-id"})";
    }
    ::chmod(OLD_CACHE_PATH, 0644);
    InitializeOrFail();

    EXPECT_EQ(proxy_->GetAgentId(), "legacy-id");
    EXPECT_FALSE(boost::filesystem::exists(OLD_CACHE_PATH));
    EXPECT_EQ(Mode(CACHE_PATH), 0600u);
}

struct PlantedCase {
    const char* name;
    // Puts a non-regular object at CACHE_PATH before the proxy starts.
    std::function<void()> plant;
    const char* subject;  // what must keep its mode
    // Permission bits the subject must still have after initialization.
    unsigned mode;
    const char* content;  // the subject's bytes afterwards, when it is a file
};

// Lets gtest print a case by its name instead of dumping the std::function bytes.
void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }

// A symlink, a FIFO and a directory at the cache's name; the proxy must not change their modes.
const PlantedCase kPlantedCases[] = {
    {"Link",
     [] {
         // Valid JSON: the cache reads it through the link and keeps the link.
         std::ofstream("bystander") << "{}";
         ::chmod("bystander", 0644);
         // ASSERT in a void lambda only returns from the lambda; the failure is still recorded on
         // the test.
         ASSERT_EQ(::symlink("bystander", CACHE_PATH), 0);
     },
     "bystander", 0644, "{}"},
    {"Fifo",
     [] {
         ASSERT_EQ(::mkfifo(CACHE_PATH, 0644), 0);
         // An explicit chmod sets exactly 0644, whatever the umask removed from mkfifo's mode; 362
         // does the same for mkdir.
         ASSERT_EQ(::chmod(CACHE_PATH, 0644), 0);
     },
     CACHE_PATH, 0644, nullptr},
    {"Directory",
     [] {
         ASSERT_EQ(::mkdir(CACHE_PATH, 0755), 0);
         ASSERT_EQ(::chmod(CACHE_PATH, 0755), 0);
     },
     CACHE_PATH, 0755, nullptr},
};

class PlantedAtTheCacheName : public IdentityTest, public ::testing::WithParamInterface<PlantedCase> {};

// Whatever was planted at the cache's name keeps its mode, and a FIFO does
// not hold the agent: the identity stays known in memory.
TEST_P(PlantedAtTheCacheName, KeepsItsModeAndTheIdStaysKnown) {
    // Planting comes before the proxy is rebuilt, so its initialization meets the object.
    GetParam().plant();
    proxy_ = std::make_unique<TulvonProxy>();
    std::string id;
    // Initialization and the id read run inside EndsWithoutFifoPeer, so a hang on the FIFO fails
    // the test with "blocked on the FIFO" instead of stalling it.
    EXPECT_TRUE(EndsWithoutFifoPeer(CACHE_PATH, [&] {
        InitializeOrFail();
        id = proxy_->GetAgentId();
    })) << "blocked on the FIFO";
    EXPECT_EQ(id, "fake-agent-id");
    EXPECT_EQ(Mode(GetParam().subject), GetParam().mode);
    // All three kinds must cause the warning; the full log is printed when it is missing.
    EXPECT_TRUE(log_.Has(kChannel, warning, "Couldn't restrict access to resources_cache.json")) << log_.AllText();
    // Only the link case has readable content; the FIFO and directory cases give nullptr.
    if (GetParam().content != nullptr) {
        EXPECT_EQ(ReadFile(GetParam().subject), GetParam().content);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedAtTheCacheName, ::testing::ValuesIn(kPlantedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IdentityTest, AgentIdFailureIsRaised) {
    WithState([](auto& state) { state.failAlways["qmb_client_get_server_id"] = 7; });
    // Unlike token failures, a failed agent-id query throws instead of returning an empty string.
    EXPECT_THROW(proxy_->GetAgentId(), Qmb::Error);
}

struct ResourceCase {
    const char* name;
    unsigned status;
    std::string body;
    // Empty: the resource id must stay unknown after the call.
    std::string expectedId;  // empty: unknown afterwards
    std::string logText;
};

// Control characters are logged escaped (newline as \x0a, carriage return as \x0d). A long body is
// cut to 4096 bytes: "<" plus 5000 a's is 5001 bytes, so 4095 a's are kept and 905 are reported. A
// non-200 body appears only as its length, 17 for "secret-ish detail".
const ResourceCase kResourceCases[] = {
    {"FirstElementId", 200, R"({"data":[{"id":"r-1"},{"id":"r-2"}]})", "r-1", "ResourceId: r-1"},
    {"EmptyData", 200, R"({"data":[]})", "", R"(Failed to get resourceId: invalid json: {"data":[]})"},
    {"IdNotAString", 200, R"({"data":[{"id":7}]})", "", "Failed to get resourceId: invalid json: "},
    {"ElementNotAnObject", 200, R"({"data":["r-1"]})", "", "Failed to get resourceId: invalid json: "},
    {"NotJson", 200, "<html>", "", "Failed to parse json: <html>"},
    {"RootNotAnObject", 200, "[1]", "", "Failed to parse json: [1]"},
    // The agent core's text cannot start a log line of its own, nor flood one.
    {"UnparsableBodyIsEscaped", 200, "<html>\nAgentId: forged\r", "",
     "Failed to parse json: <html>\\x0aAgentId: forged\\x0d"},
    {"UnexpectedShapeIsEscaped", 200, "{\"data\":\n[]}", "", "Failed to get resourceId: invalid json: {\"data\":\\x0a[]}"},
    {"LongBodyIsCapped", 200, "<" + std::string(5000, 'a'), "",
     "Failed to parse json: <" + std::string(4095, 'a') + "... (905 more bytes)"},
    {"ErrorStatusLogsItsShapeOnly", 404, "secret-ish detail", "", "Failed to get resourceId: status 404, body length 17"},
};

class ResourceAnswerTest : public IdentityTest, public ::testing::WithParamInterface<ResourceCase> {};

TEST_P(ResourceAnswerTest, AnswerIsReadOrLogged) {
    const ResourceCase& c = GetParam();
    server_.SetReply(Json(c.status, c.body));
    // An optional resource id makes failures return an empty id instead of throwing.
    ConfigText config("qmb:\n  pqs_resource_id_required: false\n");

    // force=true queries the server even though no id is cached yet.
    EXPECT_EQ(proxy_->GetResourceId(true), c.expectedId);

    // Each expected line must appear exactly once.
    EXPECT_EQ(log_.Count(kChannel, c.logText), 1u);
    if (c.status != 200) {
        // Error bodies must never reach the log in any form.
        EXPECT_EQ(log_.AllText().find(c.body), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, ResourceAnswerTest, ::testing::ValuesIn(kResourceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IdentityTest, ResourceQueryRetriesTenSecondsApart) {
    server_.QueueReply(Json(503, "busy"));
    server_.QueueReply(Json(503, "busy"));
    server_.QueueReply(Json(200, R"({"data":[{"id":"r-3"}]})"));

    EXPECT_EQ(proxy_->GetResourceId(false), "r-3");
    // Two 503 replies, each followed by a 10-second wait on the fake clock, add up to 20 seconds
    // before the 200 arrives.
    EXPECT_EQ(clock_->Elapsed(), 20s);
    // Cached: no further query.
    EXPECT_EQ(proxy_->GetResourceId(true), "r-3");
    // Three requests in all: the forced read at 445 was served from the cache.
    EXPECT_EQ(server_.Requests().size(), 3u);
}

// Under the default config the resource id is required, so an empty data array ends in a thrown
// logic_error.
TEST_F(IdentityTest, RequiredResourceIdThatStaysUnknownIsRaised) {
    server_.SetReply(Json(200, R"({"data":[]})"));
    try {
        proxy_->GetResourceId(false);
        ADD_FAILURE() << "no error";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Cache does not contain key resourceId");
    }
}

TEST_F(IdentityTest, OptionalResourceIdIsNotAskedForWithoutForce) {
    ConfigText config("qmb:\n  pqs_resource_id_required: false\n");
    EXPECT_EQ(proxy_->GetResourceId(false), "");
    // Without force an optional id is not queried; no connection is even opened.
    EXPECT_EQ(server_.ConnectionCount(), 0u);
    EXPECT_TRUE(log_.Has(kChannel, info, "Cache does not contain key resourceId"));
}

// ---------------------------------------------------- registration and units

TEST_F(IdentityTest, RegistrationReadsItsFourMembersAndMissingOnesAreEmpty) {
    server_.QueueReply(Json(200, "{}"));
    // The extra "x" member is ignored; only the four known members are read.
    server_.QueueReply(Json(200, R"({"server":"https://b","emergencyUpdateURL":"https://e",)"
                                 R"("emergencyUpdaterUpdateURL":"https://u","timezone":"Europe/Oslo","x":1})"));

    const auto empty = proxy_->GetRegistrationInfo();
    // The concatenation is empty only if all four members are empty.
    EXPECT_EQ(empty.backendAddress + empty.emergencyUpdateURL + empty.emergencyUpdaterUpdateURL + empty.timezone,
              "");
    const auto full = proxy_->GetRegistrationInfo();
    EXPECT_EQ(full.backendAddress, "https://b");
    EXPECT_EQ(full.emergencyUpdateURL, "https://e");
    EXPECT_EQ(full.emergencyUpdaterUpdateURL, "https://u");
    EXPECT_EQ(full.timezone, "Europe/Oslo");
    EXPECT_TRUE(log_.Has(kChannel, info, "Received emergency updater update config URL: https://u"));
}

TEST_F(IdentityTest, RegistrationWithAWrongMemberTypeIsRaised) {
    server_.SetReply(Json(200, R"({"server":5})"));
    try {
        proxy_->GetRegistrationInfo();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        // rfind with position 0 checks that the message starts with the prefix; the remaining text
        // may vary.
        EXPECT_EQ(std::string(e.what()).rfind("Couldn't get registration info: Can not parse server", 0), 0u)
            << e.what();
    }
}

TEST_F(IdentityTest, UnitsKeepTheirOrderAndStates) {
    // Unit a has two instances and reports ready, from its first. Unit b's "running" comes back as
    // unknown. Units c (no instances member) and d (empty instances) are also unknown, and c's
    // case is logged at debug level.
    server_.SetReply(Json(200, R"([
        {"name":"a","external":false,"instances":[{"state":"ready"},{"state":"failed"}]},
        {"name":"b","external":true,"instances":[{"state":"running"}]},
        {"name":"c","external":false},
        {"name":"d","external":false,"instances":[]}])"));

    const auto units = proxy_->GetUnits();

    ASSERT_EQ(units.size(), 4u);
    EXPECT_EQ(units[0].name, "a");
    EXPECT_EQ(units[0].state, TulvonUnitState::ready);
    EXPECT_FALSE(units[0].external);
    EXPECT_EQ(units[1].state, TulvonUnitState::unknown);
    EXPECT_TRUE(units[1].external);
    EXPECT_EQ(units[2].state, TulvonUnitState::unknown);
    EXPECT_EQ(units[3].state, TulvonUnitState::unknown);
    EXPECT_TRUE(log_.Has(kChannel, debug, "state not present in unit: c"));
}

struct BadUnitsCase {
    const char* name;
    std::string body;
    std::string error;
};

// One bad element fails the whole call with these texts. Exactly kMaxDepth nested arrays are
// parsed and then rejected for not holding objects; one level more is refused by the parser, which
// names the depth in its message.
const BadUnitsCase kBadUnitsCases[] = {
    {"UnknownState", R"([{"name":"u1","external":false,"instances":[{"state":"sleeping"}]}])",
     "GetUnits failed: Could not parse state for unit u1, error: Can not parse state: unexpected state value: "
     "sleeping"},
    {"NotAnArray", R"({"name":"u1"})", "GetUnits failed: Invalid json: array expected"},
    {"ElementNotAnObject", R"([1])", "GetUnits failed: Invalid json: Array of objects expected"},
    {"MissingName", R"([{"external":false}])", "GetUnits failed: Field name required"},
    {"ExternalNotBool", R"([{"name":"u","external":"no"}])", "GetUnits failed: Can not parse external: Boolexpected"},
    // Nesting is refused before anything is read, where the level too many opens.
    {"NestedToTheLimit", std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']'),
     "GetUnits failed: Invalid json: Array of objects expected"},
    {"NestedOneLevelOver", std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']'),
     "GetUnits failed: Invalid json: Invalid value. (" + std::to_string(json::kMaxDepth) + ")"},
};

class BadUnitsTest : public IdentityTest, public ::testing::WithParamInterface<BadUnitsCase> {};

TEST_P(BadUnitsTest, WholeCallFailsWithItsText) {
    server_.SetReply(Json(200, GetParam().body));
    try {
        proxy_->GetUnits();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), GetParam().error);
    }
    // The same text that is thrown must also be logged as an error.
    EXPECT_TRUE(log_.Has(kChannel, error, GetParam().error));
}

INSTANTIATE_TEST_SUITE_P(Bodies, BadUnitsTest, ::testing::ValuesIn(kBadUnitsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UnitStateTest, NamesRoundTripAndUnknownValuesAreRaised) {
    for (const auto& [state, name] : TULVON_UNIT_STATE_TO_STRING) {
        EXPECT_EQ(ToString(state), name);
        // Every table entry converts both ways, so names and states stay in step.
        EXPECT_EQ(UnitStateFromString(name), state);
    }
    // Name matching is case-sensitive: "Running" is not accepted.
    EXPECT_FALSE(UnitStateFromString("Running").has_value());
    try {
        // A value outside the enum makes ToString throw, with the number in the message.
        ToString(static_cast<TulvonUnitState>(9));
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unexpected unit state: 9");
    }
}

// ----------------------------------------------------------- proxy settings

class ProxySettingsTest : public ProxyTest {
protected:
    // The environment is set in the constructor, before SetUp initializes the proxy, so the proxy
    // starts from HTTP_PROXY alone. The other proxy variables are cleared in both cases so the
    // host environment cannot affect the result.
    ProxySettingsTest() {
        ::setenv("HTTP_PROXY", "env-proxy.test:8080", 1);
        ::unsetenv("HTTPS_PROXY");
        ::unsetenv("https_proxy");
        ::unsetenv("NO_PROXY");
        ::unsetenv("no_proxy");
    }
    // Restores the environment so later tests do not inherit the fake proxy.
    ~ProxySettingsTest() override { ::unsetenv("HTTP_PROXY"); }
    void SetUp() override { InitializeOrFail(); }
};

TEST_F(ProxySettingsTest, ReplyWithoutProxyKeepsTheEnvironmentAndIsNotAskedAgain) {
    server_.SetReply(Json(200, R"({"other":1})"));

    EXPECT_EQ(proxy_->GetProxySettings(false).http.host, "env-proxy.test");
    EXPECT_EQ(proxy_->GetProxySettings(false).http.port, 8080);
    // A reply without a "proxy" member leaves the environment settings in place; the second call
    // without refresh does not query again.
    EXPECT_EQ(server_.Requests().size(), 1u);

    // Refresh forces a new query even though settings are stored.
    proxy_->GetProxySettings(true);
    EXPECT_EQ(server_.Requests().size(), 2u);
}

TEST_F(ProxySettingsTest, ReplyWithProxyReplacesTheStoredSettings) {
    server_.SetReply(Json(200, R"({"proxy":{"http":"core-proxy.test:3129","noProxy":"localhost"}})"));

    const ProxySettings settings = proxy_->GetProxySettings(false);

    EXPECT_EQ(settings.http.host, "core-proxy.test");
    EXPECT_EQ(settings.http.port, 3129);
    EXPECT_EQ(settings.noProxy, "localhost");
    // The settings come from the agent env endpoint.
    EXPECT_EQ(server_.Requests()[0].target, "/api/agent/v1/env");
}

TEST_F(ProxySettingsTest, FailedQueryKeepsTheStoredSettingsAndLogsNoBody) {
    // A 404 is logged only by its status and body length (41 bytes here), so the credentials in
    // the body never reach the log.
    server_.QueueReply(Json(404, R"({"proxy":{"http":"user:password@p.test"}})"));
    // A "proxy" member that is not an object fails parsing; the stored settings are kept and a
    // debug note says so.
    server_.QueueReply(Json(200, R"({"proxy":"not an object"})"));

    EXPECT_EQ(proxy_->GetProxySettings(false).http.host, "env-proxy.test");
    EXPECT_TRUE(log_.Has(kChannel, error, "Failed to get proxy settings from tulvon: status 404, body length 41"));
    EXPECT_EQ(log_.AllText().find("password"), std::string::npos);

    EXPECT_EQ(proxy_->GetProxySettings(false).http.host, "env-proxy.test");
    EXPECT_TRUE(log_.Has(kChannel, error, "Could not get proxy settings from tulvon: "));
    EXPECT_TRUE(log_.Has(kChannel, debug, "Previous proxy settings will be used"));
}

}  // namespace
}  // namespace Zembrix::Kzp::Test
