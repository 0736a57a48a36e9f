// The client library's contract, driven through its in-process backend.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qmb/qmb.h"
#include "qmb/qmb_fake.h"

namespace {

// A null ErrorPtr means success, so comparing one with nullptr checks that a call succeeded, and
// every returned error is freed at scope end.
struct ErrorDeleter {
    void operator()(qmb_error_t* error) const { qmb_error_free(error); }
};
using ErrorPtr = std::unique_ptr<qmb_error_t, ErrorDeleter>;

class QmbFake : public ::testing::Test {
protected:
    void SetUp() override {
        state_ = std::make_shared<Qmb::Fake::State>();
        // Routes the library's in-process backend to this test's state; detaching in TearDown
        // leaves no state behind for the next test.
        Qmb::Fake::Attach(state_);
    }
    void TearDown() override {
        if (client_ != nullptr) {
            // The temporary frees whatever error destroy returns at the end of this statement.
            ErrorPtr(qmb_client_destroy(client_));
        }
        Qmb::Fake::Attach(nullptr);
    }
    qmb_client_t* Connect() {
        // The handle goes into client_ so TearDown destroys it even when an assertion ends the
        // test early.
        ErrorPtr error(qmb_connect_sso(&client_));
        EXPECT_EQ(error, nullptr);
        return client_;
    }

    std::shared_ptr<Qmb::Fake::State> state_;
    qmb_client_t* client_ = nullptr;
};

using Getter = qmb_error_t* (*)(qmb_client_t*, char*, size_t, size_t*);

// The four adapters give every getter one signature; Token passes nullptr as its second argument
// and Global fixes the scope "updates".
qmb_error_t* Location(qmb_client_t* c, char* b, size_t s, size_t* n) {
    return qmb_client_get_server_location(c, b, s, n);
}
qmb_error_t* Id(qmb_client_t* c, char* b, size_t s, size_t* n) { return qmb_client_get_server_id(c, b, s, n); }
qmb_error_t* Token(qmb_client_t* c, char* b, size_t s, size_t* n) {
    return qmb_client_get_auth_token(c, nullptr, b, s, n);
}
qmb_error_t* Global(qmb_client_t* c, char* b, size_t s, size_t* n) {
    return qmb_client_get_global_auth_token(c, "updates", b, s, n);
}

struct GetterCase {
    const char* name;
    Getter getter;
    // A pointer to the State string the getter reads, so SetText can write the matching field.
    std::string Qmb::Fake::State::*field;  // null: the global token of scope "updates"
};

const GetterCase kGetters[] = {
    {"Location", Location, &Qmb::Fake::State::serverLocation},
    {"ServerId", Id, &Qmb::Fake::State::serverId},
    {"AuthToken", Token, &Qmb::Fake::State::authToken},
    {"GlobalToken", Global, nullptr},
};

class QmbFakeGetter : public QmbFake, public ::testing::WithParamInterface<GetterCase> {
protected:
    // The state mutex is held while writing, since the library reads the same state.
    void SetText(const std::string& text) {
        std::lock_guard lock(state_->mutex);
        if (GetParam().field != nullptr) {
            (*state_).*GetParam().field = text;
        } else {
            state_->globalTokens["updates"] = text;
        }
    }
};

// The caller's side of the buffer protocol: 1,024 bytes first, then once
// more with what the library asked for.
TEST_P(QmbFakeGetter, TextArrivesWholeThroughTheBufferProtocol) {
    auto* client = Connect();
    // With a 1,024-byte buffer, lengths 0, 1 and 1023 fit with their terminator; 1024 needs 1025
    // bytes and 70000 needs 70001, so those take the second call.
    for (const std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{1023}, std::size_t{1024},
                                     std::size_t{1500}, std::size_t{70000}}) {
        std::string text(length, 'x');
        for (std::size_t i = 0; i < length; ++i) {
            // A cycling alphabet, so a shifted or truncated copy would not compare equal.
            text[i] = static_cast<char>('a' + i % 26);
        }
        SetText(text);
        std::vector<char> buffer(1024, '#');
        std::size_t needed = 0;
        ErrorPtr first(GetParam().getter(client, buffer.data(), buffer.size(), &needed));
        if (length + 1 <= 1024) {
            ASSERT_EQ(first, nullptr) << length;
        } else {
            ASSERT_NE(first, nullptr) << length;
            EXPECT_EQ(first->code, QMB_ERR_BUFFER_TOO_SMALL);
            EXPECT_EQ(needed, length + 1);
            buffer.assign(needed, '#');
            ErrorPtr second(GetParam().getter(client, buffer.data(), buffer.size(), &needed));
            ASSERT_EQ(second, nullptr) << length;
        }
        // needed always counts the terminator, on success as well as on refusal.
        EXPECT_EQ(needed, length + 1);
        EXPECT_EQ(buffer[length], '\0');
        EXPECT_EQ(std::string(buffer.data(), needed - 1), text);
    }
}

TEST_P(QmbFakeGetter, BufferOneByteShortIsRefusedAndLeftAlone) {
    auto* client = Connect();
    // "abcdef" needs 7 bytes; sizes 0 with no buffer, 0 with a buffer, and 6 are each one or more
    // short.
    SetText("abcdef");
    struct {
        std::size_t size;
        bool nullBuffer;
    } const cases[] = {{0, true}, {0, false}, {6, false}};
    for (const auto& c : cases) {
        std::vector<char> buffer(8, '#');
        std::size_t needed = 0;
        ErrorPtr error(GetParam().getter(client, c.nullBuffer ? nullptr : buffer.data(), c.size, &needed));
        ASSERT_NE(error, nullptr) << c.size;
        EXPECT_EQ(error->code, QMB_ERR_BUFFER_TOO_SMALL);
        EXPECT_EQ(needed, 7u);
        // All eight '#' bytes survive, so a refused call writes nothing, not even a prefix or a
        // terminator.
        EXPECT_EQ(std::string(buffer.data(), buffer.size()), std::string(8, '#'));
    }
}

// A scripted "buffer too small" behaves like a text that grew: the second
// call with the size it reported succeeds.
TEST_P(QmbFakeGetter, ScriptedBufferTooSmallReportsTheSizeTheTextTakes) {
    auto* client = Connect();
    SetText("short");
    // Picks the function name by comparing the adapter pointer, so failNext targets the getter
    // under test.
    const char* function = GetParam().getter == Location ? "qmb_client_get_server_location"
                           : GetParam().getter == Id     ? "qmb_client_get_server_id"
                           : GetParam().getter == Token  ? "qmb_client_get_auth_token"
                                                         : "qmb_client_get_global_auth_token";
    {
        std::lock_guard lock(state_->mutex);
        // failNext maps a function name to codes; the next call to that function fails with the
        // listed code.
        state_->failNext[function] = {QMB_ERR_BUFFER_TOO_SMALL};
    }
    char buffer[64];
    std::size_t needed = 0;
    ErrorPtr first(GetParam().getter(client, buffer, sizeof buffer, &needed));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->code, QMB_ERR_BUFFER_TOO_SMALL);
    // Even the scripted refusal reports 6, the real size of "short" plus terminator, and the retry
    // with exactly that size succeeds.
    EXPECT_EQ(needed, 6u);
    ErrorPtr second(GetParam().getter(client, buffer, needed, &needed));
    ASSERT_EQ(second, nullptr);
    EXPECT_STREQ(buffer, "short");
}

INSTANTIATE_TEST_SUITE_P(Getters, QmbFakeGetter, ::testing::ValuesIn(kGetters),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(QmbFake, GlobalTokenOfAnUnknownScopeIsAnErrorAndNullMeansNoScope) {
    auto* client = Connect();
    {
        std::lock_guard lock(state_->mutex);
        // A null scope reads the entry stored under the empty key.
        state_->globalTokens[""] = "no-scope-token";
    }
    char buffer[64];
    std::size_t needed = 0;
    ErrorPtr none(qmb_client_get_global_auth_token(client, nullptr, buffer, sizeof buffer, &needed));
    ASSERT_EQ(none, nullptr);
    EXPECT_STREQ(buffer, "no-scope-token");
    ErrorPtr unknown(qmb_client_get_global_auth_token(client, "other", buffer, sizeof buffer, &needed));
    ASSERT_NE(unknown, nullptr);
    // The unknown scope's error is neither success nor a buffer refusal, so a caller's retry loop
    // ends.
    EXPECT_NE(unknown->code, 0);
    EXPECT_NE(unknown->code, QMB_ERR_BUFFER_TOO_SMALL);
}

// --- token verification ---

struct Seen {
    std::vector<std::vector<std::string>> claims;
    // Judge answers with answers[i] for the i-th claim it sees; claims beyond the list are
    // refused.
    std::vector<bool> answers;  // one per claim, in order
};

// With answers {false, false, true}, the third claim has index 2 and gets 1, the first two get 0.
int Judge(const char* issuer, const char* service, const char* audience, const char* role, void* context) {
    auto* seen = static_cast<Seen*>(context);
    const std::size_t index = seen->claims.size();
    seen->claims.push_back({issuer, service, audience, role});
    return index < seen->answers.size() && seen->answers[index] ? 1 : 0;
}

struct VerifyCase {
    const char* name;
    bool known;                 // the token is in the table
    std::size_t claimCount;     // claims of the token
    std::vector<bool> answers;  // the callback's answer per claim
    bool lenient;
    int expectedCode;  // 0: accepted
};

// A known token passes all of its claims to the callback, even after one was accepted; lenient
// mode accepts with no accepted claim or no claims at all, but never an unknown token.
const VerifyCase kVerifyCases[] = {
    {"UnknownToken", false, 0, {}, false, QMB_ERR_TOKEN_INVALID},
    {"UnknownTokenLenient", false, 0, {}, true, QMB_ERR_TOKEN_INVALID},
    {"NoClaimAccepted", true, 2, {false, false}, false, QMB_ERR_NO_CLAIM},
    {"TokenWithoutClaims", true, 0, {}, false, QMB_ERR_NO_CLAIM},
    {"FirstOfTwoAccepted", true, 2, {true, false}, false, 0},
    {"LastOfThreeAccepted", true, 3, {false, false, true}, false, 0},
    {"LenientIgnoresRefusals", true, 2, {false, false}, true, 0},
    {"LenientWithoutClaims", true, 0, {}, true, 0},
};

class QmbFakeVerify : public QmbFake, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(QmbFakeVerify, CallbackSeesEveryClaimOnceAndDecides) {
    const auto& c = GetParam();
    auto* client = Connect();
    // A token with a zero byte inside: the length, not the terminator, counts.
    const std::string token("tok\0en", 6);
    std::vector<Qmb::Fake::Claim> claims;
    for (std::size_t i = 0; i < c.claimCount; ++i) {
        const auto n = std::to_string(i);
        claims.push_back({"issuer" + n, "service" + n, "audience" + n, "role" + n});
    }
    {
        std::lock_guard lock(state_->mutex);
        if (c.known) {
            state_->tokens[token] = claims;
        }
        state_->tokens["tok"] = {{"i", "s", "a", "r"}};
        state_->lenientVerify = c.lenient;
    }
    Seen seen;
    seen.answers = c.answers;
    ErrorPtr error(qmb_client_verify_auth_token(client, token.data(), token.size(), Judge, &seen));
    if (c.expectedCode == 0) {
        EXPECT_EQ(error, nullptr);
    } else {
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code, c.expectedCode);
    }
    // An unknown token never reaches the callback.
    ASSERT_EQ(seen.claims.size(), c.known ? c.claimCount : 0u);
    for (std::size_t i = 0; i < seen.claims.size(); ++i) {
        const auto n = std::to_string(i);
        EXPECT_EQ(seen.claims[i], (std::vector<std::string>{"issuer" + n, "service" + n, "audience" + n, "role" + n}));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, QmbFakeVerify, ::testing::ValuesIn(kVerifyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- scripted failures, connection, records ---

TEST_F(QmbFake, ScriptedFailuresHitTheNamedFunctionOncePerCode) {
    {
        std::lock_guard lock(state_->mutex);
        // The two codes are consumed one per call in order, so a third connect succeeds;
        // failAlways lasts until cleared.
        state_->failNext["qmb_connect_sso"] = {2, 7};
        state_->failAlways["qmb_client_notify_unit_ready"] = QMB_ERR_NOT_READY;
    }
    for (const int expected : {2, 7}) {
        qmb_client_t* client = nullptr;
        ErrorPtr error(qmb_connect_sso(&client));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code, expected);
        ASSERT_NE(error->message, nullptr);
        ASSERT_NE(error->text1, nullptr);
        ASSERT_NE(error->text2, nullptr);
        // The message names the failing function, and both extra text fields are set.
        EXPECT_NE(std::string(error->message).find("qmb_connect_sso"), std::string::npos);
        EXPECT_EQ(client, nullptr);
    }
    auto* client = Connect();
    ASSERT_NE(client, nullptr);
    for (int i = 0; i < 3; ++i) {
        ErrorPtr error(qmb_client_notify_unit_ready(client, "127.0.0.1", 9772));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code, QMB_ERR_NOT_READY);
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->failAlways.clear();
    }
    ErrorPtr ok(qmb_client_notify_unit_ready(client, "127.0.0.1", 9772));
    EXPECT_EQ(ok, nullptr);
    std::lock_guard lock(state_->mutex);
    // connectCount counts only the successful connect, while calls lists every attempt: three
    // connects and four notifies, the failed ones included.
    EXPECT_EQ(state_->connectCount, 1);
    // Only the notify made after clearing is recorded.
    ASSERT_EQ(state_->notifications.size(), 1u);
    EXPECT_EQ(state_->notifications[0], (std::pair<std::string, std::uint16_t>{"127.0.0.1", 9772}));
    EXPECT_EQ(state_->calls, (std::vector<std::string>{"qmb_connect_sso", "qmb_connect_sso", "qmb_connect_sso",
                                                       "qmb_client_notify_unit_ready", "qmb_client_notify_unit_ready",
                                                       "qmb_client_notify_unit_ready",
                                                       "qmb_client_notify_unit_ready"}));
}

TEST_F(QmbFake, UnreachableCoreFailsConnectAndReconnectWithACodeNobodyActsOn) {
    auto* client = Connect();
    {
        std::lock_guard lock(state_->mutex);
        // With the core unreachable, connect and reconnect must fail with a code none of the
        // library's callers act on.
        state_->reachable = false;
    }
    qmb_client_t* second = nullptr;
    ErrorPtr connect(qmb_connect_sso(&second));
    ErrorPtr reconnect(qmb_client_reconnect(client));
    for (const auto* error : {connect.get(), reconnect.get()}) {
        ASSERT_NE(error, nullptr);
        for (const int acted : {0, int{QMB_ERR_NOT_READY}, int{QMB_ERR_TOKEN_INVALID}, int{QMB_ERR_NO_CLAIM},
                                int{QMB_ERR_BUFFER_TOO_SMALL}}) {
            EXPECT_NE(error->code, acted);
        }
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->reachable = true;
    }
    ErrorPtr back(qmb_client_reconnect(client));
    EXPECT_EQ(back, nullptr);
    std::lock_guard lock(state_->mutex);
    // Counts only the reconnect made after reachable was restored.
    EXPECT_EQ(state_->reconnectCount, 1);
}

TEST_F(QmbFake, ConfigurationIsRecordedAndLogLinesReachTheFunctionWithItsContext) {
    std::vector<std::string> lines;
    ErrorPtr unit(qmb_set_unit_name("ynx-agent"));
    ErrorPtr level(qmb_set_log_level(QMB_LOG_WARNING));
    ErrorPtr function(qmb_set_log_function(
        [](const char* line, void* context) { static_cast<std::vector<std::string>*>(context)->push_back(line); },
        &lines));
    EXPECT_EQ(unit, nullptr);
    EXPECT_EQ(level, nullptr);
    EXPECT_EQ(function, nullptr);
    // Fake::Log hands the line to the function with its context even though the level is WARNING.
    Qmb::Fake::Log("a line from the library");
    EXPECT_EQ(lines, std::vector<std::string>{"a line from the library"});
    {
        std::lock_guard lock(state_->mutex);
        EXPECT_EQ(state_->unitName, "ynx-agent");
        EXPECT_EQ(state_->logLevel, QMB_LOG_WARNING);
        EXPECT_TRUE(state_->logFunctionSet);
    }
    ErrorPtr cleared(qmb_set_log_function(nullptr, nullptr));
    // With the function cleared to null, the line is dropped.
    Qmb::Fake::Log("dropped");
    EXPECT_EQ(lines.size(), 1u);
}

TEST_F(QmbFake, NullArgumentsAreErrorsNotCrashes) {
    auto* client = Connect();
    char buffer[8];
    // Each call gets one null argument, a null token with length 3 among them, and must return an
    // error with a nonzero code.
    const qmb_error_t* errors[] = {
        qmb_connect_sso(nullptr),
        qmb_client_get_server_id(nullptr, buffer, sizeof buffer, nullptr),
        qmb_client_get_server_id(client, buffer, sizeof buffer, nullptr),
        qmb_client_notify_unit_ready(client, nullptr, 1),
        qmb_client_verify_auth_token(client, nullptr, 3, Judge, nullptr),
        qmb_client_reconnect(nullptr),
        qmb_set_unit_name(nullptr),
    };
    for (const auto* error : errors) {
        ASSERT_NE(error, nullptr);
        EXPECT_NE(error->code, 0);
        // The array holds const pointers, so the const is cast away to free each error.
        qmb_error_free(const_cast<qmb_error_t*>(error));
    }
    // Freeing a null error and destroying a null handle do nothing, and destroy returns no error.
    qmb_error_free(nullptr);
    ErrorPtr destroyNull(qmb_client_destroy(nullptr));
    EXPECT_EQ(destroyNull, nullptr);
}

// One handle serves every thread at once.
TEST_F(QmbFake, OneHandleServesConcurrentCalls) {
    auto* client = Connect();
    {
        std::lock_guard lock(state_->mutex);
        state_->tokens["good"] = {{"i", "s", "a", "r"}};
        // 3000 bytes plus the terminator fill the 3001-byte buffer exactly, so needed must be
        // 3001.
        state_->authToken = std::string(3000, 't');
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Four threads each make 200 verify and token calls on the one handle; any error or wrong size
    // counts as a failure.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                Seen seen;
                seen.answers = {true};
                ErrorPtr verified(qmb_client_verify_auth_token(client, "good", 4, Judge, &seen));
                std::vector<char> buffer(3001);
                std::size_t needed = 0;
                ErrorPtr token(qmb_client_get_auth_token(client, nullptr, buffer.data(), buffer.size(), &needed));
                if (verified || token || needed != 3001) {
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
