// The client library's loopback backend against the development agent core.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DevCore.h"
#include "DevCoreClient.h"
#include "qmb/qmb.h"

namespace Zembrix::Kzp::Test {
namespace {

struct ErrorDeleter {
    void operator()(qmb_error_t* error) const { qmb_error_free(error); }
};
using ErrorPtr = std::unique_ptr<qmb_error_t, ErrorDeleter>;

struct ClientDeleter {
    // Destroys the handle and frees any error destroy returns; a null handle from a failed connect
    // is never passed, since unique_ptr skips null.
    void operator()(qmb_client_t* client) const { ErrorPtr(qmb_client_destroy(client)); }
};
using ClientPtr = std::unique_ptr<qmb_client_t, ClientDeleter>;

// Codes the library's callers act on; a transport failure must be none of them.
bool IsActedOn(int code) {
    // Zero is included, so an error code that passes this check also cannot be mistaken for
    // success.
    return code == 0 || code == QMB_ERR_NOT_READY || code == QMB_ERR_TOKEN_INVALID || code == QMB_ERR_NO_CLAIM ||
           code == QMB_ERR_BUFFER_TOO_SMALL;
}

class QmbLoopback : public ::testing::Test {
protected:
    // core_ is declared before endpoint_, so the core exists when its endpoint is read and
    // outlives the scoped endpoint, which is destroyed first.
    QmbLoopback() : endpoint_(core_.Endpoint()) {}

    ClientPtr Connect() {
        qmb_client_t* client = nullptr;
        ErrorPtr error(qmb_connect_sso(&client));
        // On failure the returned pointer holds null, so tests check it before use.
        EXPECT_EQ(error, nullptr) << (error ? error->message : "");
        return ClientPtr(client);
    }

    // The caller's side of the buffer protocol.
    static std::string Fetch(const std::function<qmb_error_t*(char*, size_t, size_t*)>& getter,
                             int* firstCode = nullptr) {
        // A first call with 1,024 bytes; on a buffer refusal a second call gets exactly the size
        // reported, any other error throws with its message, and firstCode receives the first
        // call's code or 0.
        std::vector<char> buffer(1024);
        std::size_t needed = 0;
        ErrorPtr first(getter(buffer.data(), buffer.size(), &needed));
        if (firstCode != nullptr) {
            *firstCode = first ? first->code : 0;
        }
        if (first && first->code == QMB_ERR_BUFFER_TOO_SMALL) {
            buffer.assign(needed, '\0');
            ErrorPtr second(getter(buffer.data(), buffer.size(), &needed));
            if (second) {
                throw std::runtime_error(second->message);
            }
        } else if (first) {
            throw std::runtime_error(first->message);
        }
        // needed counts the terminator, which is dropped from the text returned.
        return std::string(buffer.data(), needed - 1);
    }

    DevCore core_;
    ScopedQmbEndpoint endpoint_;
};

TEST(QmbLoopbackEndpoint, NoReachableCoreFailsConnectPromptlyWithATransportCode) {
    std::uint16_t closedPort = 0;
    {
        // The core is destroyed at the end of this block, so its library port no longer serves.
        DevCore gone;
        closedPort = gone.LibraryPort();
    }
    // An empty endpoint, a host name, no port, port 0, a port above 65535 and the closed port must
    // each fail within 2 s with a transport code and leave the handle null.
    const std::string cases[] = {"", "localhost:80", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:99999",
                                 "127.0.0.1:" + std::to_string(closedPort)};
    for (const auto& endpoint : cases) {
        ScopedQmbEndpoint scoped(endpoint);
        const auto started = std::chrono::steady_clock::now();
        qmb_client_t* client = nullptr;
        ErrorPtr error(qmb_connect_sso(&client));
        ASSERT_NE(error, nullptr) << endpoint;
        EXPECT_FALSE(IsActedOn(error->code)) << endpoint << ": " << error->code;
        EXPECT_EQ(client, nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << endpoint;
    }
}

TEST_F(QmbLoopback, ConnectTellsTheUnitAndGettersAnswerFromTheCore) {
    // Set before connecting, so the core learns the unit name at connect time.
    ErrorPtr unit(qmb_set_unit_name("update-controller"));
    auto client = Connect();
    ASSERT_TRUE(client);
    EXPECT_EQ(core_.ConnectedUnit(), "update-controller");
    EXPECT_EQ(core_.ConnectCount(), 1);

    core_.SetAgentId("agent-42");
    core_.SetGlobalToken("updates", "upstream-token");
    auto* c = client.get();
    // The location is the core's API port, not the library port the client connects to.
    EXPECT_EQ(Fetch([c](char* b, size_t s, size_t* n) { return qmb_client_get_server_location(c, b, s, n); }),
              "127.0.0.1:" + std::to_string(core_.ApiPort()));
    EXPECT_EQ(Fetch([c](char* b, size_t s, size_t* n) { return qmb_client_get_server_id(c, b, s, n); }), "agent-42");
    EXPECT_EQ(Fetch([c](char* b, size_t s, size_t* n) { return qmb_client_get_auth_token(c, nullptr, b, s, n); }),
              core_.CurrentToken());
    EXPECT_EQ(Fetch([c](char* b, size_t s, size_t* n) {
                  return qmb_client_get_global_auth_token(c, "updates", b, s, n);
              }),
              "upstream-token");
}

TEST_F(QmbLoopback, TokenLongerThanTheFirstBufferArrivesOnTheSecondCall) {
    auto client = Connect();
    // Returns the new 3000-byte token, which overflows Fetch's first 1,024-byte buffer.
    const std::string token = core_.RotateToken(3000);
    ASSERT_EQ(token.size(), 3000u);
    int firstCode = 0;
    auto* c = client.get();
    EXPECT_EQ(Fetch([c](char* b, size_t s, size_t* n) { return qmb_client_get_auth_token(c, nullptr, b, s, n); },
                    &firstCode),
              token);
    EXPECT_EQ(firstCode, QMB_ERR_BUFFER_TOO_SMALL);
    // Both getter attempts appear in the core's call log, so the size query and the retry each
    // reach the core.
    EXPECT_EQ(core_.Calls(), (std::vector<std::string>{"qmb_connect_sso", "qmb_client_get_auth_token",
                                                       "qmb_client_get_auth_token"}));
}

struct Seen {
    std::vector<std::vector<std::string>> claims;
    std::vector<std::string> accept;  // roles the callback accepts
};

// Accepts a claim only when its role is in the accept list; every claim seen is recorded.
int Judge(const char* issuer, const char* service, const char* audience, const char* role, void* context) {
    auto* seen = static_cast<Seen*>(context);
    seen->claims.push_back({issuer, service, audience, role});
    return std::find(seen->accept.begin(), seen->accept.end(), role) != seen->accept.end() ? 1 : 0;
}

struct LoopbackVerifyCase {
    const char* name;
    bool minted;
    std::vector<std::string> accept;
    bool lenient;
    int expectedCode;
};

class QmbLoopbackVerify : public QmbLoopback, public ::testing::WithParamInterface<LoopbackVerifyCase> {};

TEST_P(QmbLoopbackVerify, MintedTokensCarryTheirClaimsToTheCallback) {
    const auto& c = GetParam();
    auto client = Connect();
    core_.SetLenientVerify(c.lenient);
    const std::vector<DevCore::Claim> claims = {{"tulvon", "ynx-agent", "local", "viewer"},
                                                {"tulvon", "ynx-agent", "local", "admin"}};
    // The two claims differ only in role, so the accept list decides which one passes.
    const std::string token = c.minted ? core_.MintToken(claims, 1500) : std::string("not-a-minted-token");
    Seen seen;
    seen.accept = c.accept;
    ErrorPtr error(qmb_client_verify_auth_token(client.get(), token.data(), token.size(), Judge, &seen));
    if (c.expectedCode == 0) {
        EXPECT_EQ(error, nullptr);
    } else {
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code, c.expectedCode);
    }
    if (c.minted) {
        // Both claims arrive in minting order, even when the first is refused or the second
        // accepted.
        EXPECT_EQ(seen.claims, (std::vector<std::vector<std::string>>{{"tulvon", "ynx-agent", "local", "viewer"},
                                                                      {"tulvon", "ynx-agent", "local", "admin"}}));
    } else {
        EXPECT_TRUE(seen.claims.empty());
    }
}

// Accepting only "operator" refuses both roles, so NO_CLAIM; lenient mode accepts a minted token
// with every claim refused but still rejects an unminted one.
const LoopbackVerifyCase kLoopbackVerifyCases[] = {
    {"UnknownToken", false, {"admin"}, false, QMB_ERR_TOKEN_INVALID},
    {"NoClaimAccepted", true, {"operator"}, false, QMB_ERR_NO_CLAIM},
    {"OneClaimAccepted", true, {"admin"}, false, 0},
    {"LenientAcceptsARefusedToken", true, {}, true, 0},
    {"LenientStillRejectsUnknownTokens", false, {}, true, QMB_ERR_TOKEN_INVALID},
};

INSTANTIATE_TEST_SUITE_P(Cases, QmbLoopbackVerify, ::testing::ValuesIn(kLoopbackVerifyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(QmbLoopback, FailuresScriptedThroughTheControlApiReachTheCaller) {
    auto client = Connect();
    // Scripts code 5 for the next two notify calls through the control API.
    const auto reply =
        DevCoreCall(core_.LibraryPort(), "POST", "/control/fail",
                    R"({"function":"qmb_client_notify_unit_ready","code":5,"times":2})");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    for (int i = 0; i < 2; ++i) {
        ErrorPtr error(qmb_client_notify_unit_ready(client.get(), "127.0.0.1", 9772));
        ASSERT_NE(error, nullptr);
        // The caller sees QMB_ERR_NOT_READY for the code scripted here.
        EXPECT_EQ(error->code, QMB_ERR_NOT_READY);
    }
    ErrorPtr ok(qmb_client_notify_unit_ready(client.get(), "127.0.0.1", 9772));
    EXPECT_EQ(ok, nullptr);
    // Only the third, successful notify is recorded by the core.
    EXPECT_EQ(core_.Notifications(), (std::vector<std::pair<std::string, std::uint16_t>>{{"127.0.0.1", 9772}}));

    // A scripted "buffer too small" still says what the text takes.
    core_.FailNext("qmb_client_get_server_id", QMB_ERR_BUFFER_TOO_SMALL);
    char buffer[64];
    std::size_t needed = 0;
    ErrorPtr tooSmall(qmb_client_get_server_id(client.get(), buffer, sizeof buffer, &needed));
    ASSERT_NE(tooSmall, nullptr);
    EXPECT_EQ(tooSmall->code, QMB_ERR_BUFFER_TOO_SMALL);
    // The default agent id has 18 characters, so the reported size is 19 though the scripted
    // failure sent no text.
    EXPECT_EQ(needed, std::string("devcore-agent-0001").size() + 1);

    // With a count of -1 the failure repeats; all three connects below fail with 7.
    core_.FailNext("qmb_connect_sso", 7, -1);
    for (int i = 0; i < 3; ++i) {
        qmb_client_t* other = nullptr;
        ErrorPtr error(qmb_connect_sso(&other));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code, 7);
    }
}

TEST_F(QmbLoopback, RestartedCoreIsReachedAgainAndReportsItsNewApiPort) {
    auto client = Connect();
    const std::uint16_t formerApi = core_.ApiPort();
    // While down, reconnect must fail with a transport code.
    core_.GoDown();
    ErrorPtr whileDown(qmb_client_reconnect(client.get()));
    ASSERT_NE(whileDown, nullptr);
    EXPECT_FALSE(IsActedOn(whileDown->code));

    core_.ComeBack();
    ErrorPtr back(qmb_client_reconnect(client.get()));
    EXPECT_EQ(back, nullptr);
    // Counts only the successful reconnect, and the core came back on a new API port that the
    // location getter now reports.
    EXPECT_EQ(core_.ReconnectCount(), 1);
    EXPECT_NE(core_.ApiPort(), formerApi);
    auto* c = client.get();
    EXPECT_EQ(Fetch([c](char* b, size_t s, size_t* n) { return qmb_client_get_server_location(c, b, s, n); }),
              "127.0.0.1:" + std::to_string(core_.ApiPort()));
}

TEST_F(QmbLoopback, AnAnswerHeldTooLongEndsTheCallInsteadOfHanging) {
    ::setenv("QMB_TIMEOUT_MS", "300", 1);
    auto client = Connect();
    ::unsetenv("QMB_TIMEOUT_MS");
    // Holds the next request under /qmb/ for 5 s, while the 300 ms timeout was set only around
    // Connect, so the handle must keep the value read then.
    core_.Delay("/qmb/", 5000, 1);
    const auto started = std::chrono::steady_clock::now();
    ErrorPtr error(qmb_client_notify_unit_ready(client.get(), "127.0.0.1", 1));
    ASSERT_NE(error, nullptr);
    EXPECT_FALSE(IsActedOn(error->code));
    // The call must end with a transport code well before the 5 s hold would release it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

TEST_F(QmbLoopback, LibraryLinesFollowTheConfiguredLevel) {
    std::vector<std::string> lines;
    ErrorPtr function(qmb_set_log_function(
        [](const char* line, void* context) { static_cast<std::vector<std::string>*>(context)->push_back(line); },
        &lines));
    ErrorPtr level(qmb_set_log_level(QMB_LOG_WARNING));
    // At WARNING level a connect produces no line; at INFO, exactly one line naming the core's
    // endpoint.
    auto quiet = Connect();
    EXPECT_TRUE(lines.empty());
    ErrorPtr info(qmb_set_log_level(QMB_LOG_INFO));
    auto loud = Connect();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(core_.Endpoint()), std::string::npos);
    // Cleared so no later connect writes into the local vector after this test ends.
    ErrorPtr off(qmb_set_log_function(nullptr, nullptr));
}

TEST_F(QmbLoopback, OneHandleServesConcurrentCalls) {
    auto client = Connect();
    // A token whose one claim has the role "admin", which every Judge call below accepts.
    const std::string token = core_.MintToken({{"i", "s", "a", "admin"}});
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Four threads each make 25 verify and server-id calls on the one handle; any error counts
        // as a failure.
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                Seen seen;
                seen.accept = {"admin"};
                ErrorPtr verified(qmb_client_verify_auth_token(client.get(), token.data(), token.size(), Judge, &seen));
                char buffer[128];
                std::size_t needed = 0;
                ErrorPtr id(qmb_client_get_server_id(client.get(), buffer, sizeof buffer, &needed));
                if (verified || id) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace Zembrix::Kzp::Test
