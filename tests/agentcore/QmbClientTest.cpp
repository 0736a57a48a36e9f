/*
 * Checks the text helpers and error handling around the qmb client library against its in-process
 * fake. `Detail::ToBuffer` is driven two ways: by scripted getters that report any `needed`
 * length, and by the fake's auth-token getter, which answers for real. `Detail::ThrowIfError`
 * turns library error codes into `Error` exceptions. `SetLogFunction` receives the library's log
 * lines, and `Client::VerifyAuthToken` hands a token's four claim texts to a callback. Each
 * fixture test attaches a fresh `Fake::State` first, because that state is what the library calls
 * read and count.
 */
#include "agentcore/QmbClient.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <qmb/qmb_fake.h>

namespace Qmb {
namespace {

// A getter that writes `text` (cut to the buffer) and reports `needed`,
// whatever that says: the library's value is not to be trusted.
Detail::TextGetter Writing(std::string text, std::size_t needed) {
    // The getter always returns success, so `ToBuffer` never asks for a bigger buffer; it only
    // sees the reported length, however wrong.
    return [text, needed](char* buffer, std::size_t size, std::size_t* out) -> qmb_error_t* {
        const std::size_t n = std::min(text.size(), size);
        std::memcpy(buffer, text.data(), n);
        *out = needed;
        return nullptr;
    };
}

// `written` is what lands in the buffer, `needed` is the length reported back, and `expected` is
// what `ToBuffer` must return for a 1024-byte buffer.
struct NeededCase {
    const char* name;
    std::string written;
    std::size_t needed;
    std::string expected;
};

// The expected texts follow min(needed, 1024) - 1 bytes, with 0 giving empty text. For example,
// 5000 is held to the 1024-byte buffer, leaving 1023 'x'; 4 gives "abc", dropping the terminating
// zero; 1 leaves only the terminator.
const NeededCase kNeededCases[] = {
    {"ExactLengthWithZero", std::string("abc\0", 4), 4, "abc"},
    {"BeyondTheBufferIsCutToIt", std::string(2000, 'x'), 5000, std::string(1023, 'x')},
    {"ZeroGivesEmptyText", "abc", 0, ""},
    {"OneGivesEmptyText", "abc", 1, ""},
};

class ToBufferNeededTest : public ::testing::TestWithParam<NeededCase> {};

TEST_P(ToBufferNeededTest, TextLengthStaysInsideTheBuffer) {
    const NeededCase& c = GetParam();
    EXPECT_EQ((Detail::ToBuffer<std::string, 1024>(Writing(c.written, c.needed))), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Needed, ToBufferNeededTest, ::testing::ValuesIn(kNeededCases),
                         [](const auto& info) { return std::string(info.param.name); });

class QmbLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        state_ = std::make_shared<Fake::State>();
        Fake::Attach(state_);
        qmb_client_t* handle = nullptr;
        // A failed connect throws here, so no test runs with a null handle.
        Detail::ThrowIfError(qmb_connect_sso(&handle));
        client_ = std::make_unique<Client>(handle);
    }
    void TearDown() override {
        // The client goes before the fake state is detached, the reverse of the order in `SetUp`.
        client_.reset();
        Fake::Attach(nullptr);
    }

    std::size_t Calls(const std::string& function) const {
        std::lock_guard lock(state_->mutex);
        return static_cast<std::size_t>(std::count(state_->calls.begin(), state_->calls.end(), function));
    }

    Detail::TextGetter TokenGetter() const {
        // The raw handle is captured, so the getter is usable only while `client_` holds it.
        qmb_client_t* handle = client_->Get();
        return [handle](char* buffer, std::size_t size, std::size_t* needed) {
            return qmb_client_get_auth_token(handle, nullptr, buffer, size, needed);
        };
    }

    std::shared_ptr<Fake::State> state_;
    std::unique_ptr<Client> client_;
};

TEST_F(QmbLibraryTest, TextLongerThanTheFirstBufferTakesExactlyOneMoreCall) {
    // At 3000 bytes the token does not fit the first 1024-byte buffer. The first call therefore
    // reports too small, and a second call into a buffer of the reported size returns it whole.
    const std::string token(3000, 't');
    state_->authToken = token;
    EXPECT_EQ((Detail::ToBuffer<std::string, 1024>(TokenGetter())), token);
    EXPECT_EQ(Calls("qmb_client_get_auth_token"), 2u);
}

TEST_F(QmbLibraryTest, GrowRequestOfUnusableSizeFailsWithoutAllocating) {
    state_->authToken = std::string(3000, 't');
    const Detail::TextGetter real = TokenGetter();
    // Neither 0 nor SIZE_MAX (the cast of -1) can be a grown buffer size. Each must end in a
    // buffer-too-small `Error` instead of an allocation or a third call.
    for (const std::size_t bogus : {std::size_t{0}, static_cast<std::size_t>(-1)}) {
        const Detail::TextGetter lying = [real, bogus](char* buffer, std::size_t size, std::size_t* needed) {
            qmb_error_t* error = real(buffer, size, needed);
            *needed = bogus;
            return error;
        };
        try {
            Detail::ToBuffer<std::string, 1024>(lying);
            ADD_FAILURE() << "no error for needed " << bogus;
        } catch (const Error& e) {
            EXPECT_EQ(e.Code(), QMB_ERR_BUFFER_TOO_SMALL);
        }
    }
}

TEST_F(QmbLibraryTest, SecondTooSmallAnswerIsRaised) {
    // Both scripted answers are too small, so the retry with the grown buffer fails as well. That
    // second failure is raised, with no third attempt.
    state_->failNext["qmb_client_get_auth_token"] = {QMB_ERR_BUFFER_TOO_SMALL, QMB_ERR_BUFFER_TOO_SMALL};
    try {
        Detail::ToBuffer<std::string, 1024>(TokenGetter());
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.Code(), QMB_ERR_BUFFER_TOO_SMALL);
    }
    EXPECT_EQ(Calls("qmb_client_get_auth_token"), 2u);
}

TEST_F(QmbLibraryTest, ErrorCodeZeroCountsAsSuccessOtherCodesRaise) {
    // The scripted codes are used in turn: code 0 counts as success, and code 7 raises with the
    // fake's scripted message.
    state_->failNext["qmb_set_unit_name"] = {0, 7};
    EXPECT_NO_THROW(Detail::ThrowIfError(qmb_set_unit_name("unit")));
    try {
        Detail::ThrowIfError(qmb_set_unit_name("unit"));
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.Code(), 7);
        EXPECT_STREQ(e.what(), "scripted failure of qmb_set_unit_name");
    }
}

TEST_F(QmbLibraryTest, LibraryLinesReachTheLogFunction) {
    std::vector<std::string> lines;
    SetLogFunction([&lines](const std::string& line) { lines.push_back(line); });
    Fake::Log("one line");
    EXPECT_EQ(lines, std::vector<std::string>{"one line"});
}

TEST_F(QmbLibraryTest, ClaimCallbackGetsTheFourTextsInOrderAndAThrowRefuses) {
    // The fake knows "tok" and answers with these four claim texts in this order.
    state_->tokens["tok"] = {{"iss", "svc", "aud", "role"}};
    std::vector<std::string> seen;
    Detail::ErrorPtr accepted(client_->VerifyAuthToken(
        "tok", [&seen](const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
            seen = {a, b, c, d};
            return true;
        }));
    EXPECT_EQ(accepted, nullptr);
    EXPECT_EQ(seen, (std::vector<std::string>{"iss", "svc", "aud", "role"}));

    Detail::ErrorPtr refused(client_->VerifyAuthToken(
        "tok", [](const std::string&, const std::string&, const std::string&, const std::string&) -> bool {
            // The exception does not escape `VerifyAuthToken`; it comes back as an error with code
            // `QMB_ERR_NO_CLAIM`.
            throw std::runtime_error("callback failed");
        }));
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->code, QMB_ERR_NO_CLAIM);
}

}  // namespace
}  // namespace Qmb
