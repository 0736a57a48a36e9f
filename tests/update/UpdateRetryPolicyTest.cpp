// The retry decisions of the standby and BitLocker requests, their pauses on
// the wait clock, and the answers that end a BitLocker request.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "VirtualWaitClock.h"
#include "net/Error.h"
#include "update/UpdateExecutor.h"

namespace Zembrix::Kzp::RemInst {
namespace {

using namespace std::chrono_literals;
using Kzp::Test::ScopedVirtualClock;

// Builds a bare response with a status and an optional body; it feeds both the HTTPError failures
// and the terminal-answer checks.
TulvonProxyInterface::Response Answer(unsigned status, const std::string& body = {}) {
    TulvonProxyInterface::Response response;
    response.result(status);
    response.body() = body;
    return response;
}

// A failed try: an HTTP status, or a transport failure when none is given.
std::unique_ptr<Net::Error> Failure(std::optional<unsigned> status) {
    if (status) {
        return std::make_unique<Net::HTTPError>(Answer(*status));
    }
    return std::make_unique<Net::ConnectError>(boost::asio::error::connection_refused);
}

// Total time the callback asked the virtual clock to wait, truncated to whole seconds; nothing
// really sleeps.
std::chrono::seconds Slept(const Kzp::Test::VirtualWaitClock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.Elapsed());
}

// retry is how many retries were already made when the callback is asked, and pause is the whole
// wait expected before it answers.
struct RetryCase {
    const char* name;
    bool bitLocker;   // else the standby policy
    bool retryOn500;  // standby only
    std::optional<unsigned> status;
    std::size_t retry;
    bool retried;
    std::chrono::seconds pause;
};

// The pause doubles from 1 s: retry 0 waits 1 s, retry 2 waits 4 s, retry 6 reaches 64 s and retry
// 9 stays there, while retry 10 is refused without waiting under either policy. Standby retries
// 500 only when retryOn500 is set and never 400, 404 or 409. BitLocker retries anything that is
// not final, 202 and 409 included, and every transport failure.
const RetryCase kRetryCases[] = {
    // Standby: the retryable statuses, with the doubling pause capped at 64 s.
    {"StandbyEnter503First", false, false, 503, 0, true, 1s},
    {"StandbyEnter429Third", false, false, 429, 2, true, 4s},
    {"StandbyEnter502Seventh", false, false, 502, 6, true, 64s},
    {"StandbyEnter504Tenth", false, false, 504, 9, true, 64s},
    {"StandbyEnter503AfterTenRetries", false, false, 503, 10, false, 0s},
    {"StandbyEnter500NotRetried", false, false, 500, 0, false, 0s},
    {"StandbyLeave500Retried", false, true, 500, 3, true, 8s},
    {"Standby409NeverRetried", false, true, 409, 0, false, 0s},
    {"Standby400NeverRetried", false, true, 400, 0, false, 0s},
    {"Standby404NeverRetried", false, true, 404, 0, false, 0s},
    {"StandbyTransportRetried", false, false, std::nullopt, 1, true, 2s},
    // BitLocker: everything but the final answers is retried.
    {"BitLocker503Retried", true, false, 503, 4, true, 16s},
    {"BitLocker409Retried", true, false, 409, 0, true, 1s},
    {"BitLocker500Retried", true, false, 500, 5, true, 32s},
    {"BitLocker202Retried", true, false, 202, 0, true, 1s},
    {"BitLocker404Final", true, false, 404, 0, false, 0s},
    {"BitLocker422Final", true, false, 422, 0, false, 0s},
    {"BitLocker200Final", true, false, 200, 0, false, 0s},
    {"BitLockerTransportRetried", true, false, std::nullopt, 0, true, 1s},
    {"BitLockerAfterTenRetries", true, false, 503, 10, false, 0s},
};

class RetryPolicy : public ::testing::TestWithParam<RetryCase> {};

TEST_P(RetryPolicy, DecidesAndPausesOnTheWaitClock) {
    const auto& c = GetParam();
    // Installs the virtual wait clock for this scope, so pauses are recorded and no real time
    // passes.
    ScopedVirtualClock clock;
    // A stop predicate that never fires lets each pause run to its end.
    const auto callback = c.bitLocker ? MakeBitLockerRetryCallback([] { return false; })
                                      : MakeStandbyRetryCallback(c.retryOn500, [] { return false; });
    // true means retry; any pause happens inside this call, before the answer.
    EXPECT_EQ(callback(*Failure(c.status), c.retry), c.retried);
    EXPECT_EQ(Slept(*clock), c.pause);
    // One-second steps, so that a stop is seen within a second.
    for (const auto step : clock->Requested()) {
        EXPECT_EQ(step, 1s);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RetryPolicy, ::testing::ValuesIn(kRetryCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RetryPolicyStop, AStopDuringThePauseEndsItWithinASecondAndDeclinesTheRetry) {
    for (const bool bitLocker : {false, true}) {
        SCOPED_TRACE(bitLocker ? "bitlocker" : "standby");
        ScopedVirtualClock clock;
        // Asked once by the callback itself, then before each one-second step.
        int asked = 0;
        const auto stop = [&asked] { return ++asked > 4; };
        const auto callback =
            bitLocker ? MakeBitLockerRetryCallback(stop) : MakeStandbyRetryCallback(true, stop);
        // Call 1 is the decision, calls 2 to 4 each come before a one-second step, and call 5
        // returns true. So 3 s of the 64 s pause for retry 6 pass before the retry is declined.
        EXPECT_FALSE(callback(*Failure(503), 6));
        EXPECT_EQ(Slept(*clock), 3s) << "of a 64 s pause";
    }
}

TEST(RetryPolicyStop, AStopBeforeTheDecisionSendsNothingMore) {
    ScopedVirtualClock clock;
    // A stop that is already set wins over a retryable failure of either kind, and no wait starts.
    EXPECT_FALSE(MakeStandbyRetryCallback(true, [] { return true; })(*Failure(503), 0));
    EXPECT_FALSE(MakeBitLockerRetryCallback([] { return true; })(*Failure(std::nullopt), 0));
    EXPECT_EQ(clock->Elapsed(), WaitClock::Duration::zero());
}

TEST(RetryPolicyStop, TheWholeScheduleOfALeaveStandbyThatKeepsFailing) {
    ScopedVirtualClock clock;
    const auto callback = MakeStandbyRetryCallback(true, [] { return false; });
    std::size_t retries = 0;
    // Retries 0 to 9 wait 1, 2, 4, 8, 16 and 32 s and then 64 s four times, 319 s in all; the call
    // at 10 retries is refused, which ends the loop.
    while (callback(*Failure(500), retries)) {
        ++retries;
    }
    EXPECT_EQ(retries, 10u);
    EXPECT_EQ(Slept(*clock), 319s);
}

// One BitLocker answer and whether it ends the request.
struct TerminalCase {
    const char* name;
    unsigned status;
    const char* body;
    bool terminal;
};

// 200, 204 and 422 are final whatever the body. 404 is final only when its body names the
// unencrypted drive by code or by message, so a plain not found keeps retrying. 201, 202 and 500
// are not final, and the not-encrypted text does not make a 500 final.
const TerminalCase kTerminalCases[] = {
    {"Ok", 200, "", true},
    {"NoContent", 204, "", true},
    {"Unprocessable", 422, "{}", true},
    {"NotEncryptedCode", 404, R"({"code":"BitLockerNotEncrypted"})", true},
    {"NotEncryptedText", 404, R"({"message":"OS drive is not encrypted"})", true},
    {"RouterNotFound", 404, R"({"error":"not found"})", false},
    {"Created", 201, "", false},
    {"Accepted", 202, "", false},
    {"ServerError", 500, "OS drive is not encrypted", false},
};

class BitLockerTerminal : public ::testing::TestWithParam<TerminalCase> {};

TEST_P(BitLockerTerminal, Classifies) {
    const auto& c = GetParam();
    EXPECT_EQ(IsBitLockerTerminalResponse(Answer(c.status, c.body)), c.terminal);
}

INSTANTIATE_TEST_SUITE_P(Answers, BitLockerTerminal, ::testing::ValuesIn(kTerminalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Letters, digits, '-', '.', '_' and '~' stay as they are; '/', '?', '=', '&', '#', space and '%'
// become uppercase %XX, so no id can add segments, a query or a fragment. A segment that is only
// "." or ".." has its dots encoded too, and each byte at or above 0x80 gets its own triple.
TEST(PathSegment, EncodesEverythingThatCouldLeaveTheSegment) {
    const struct {
        const char* id;
        const char* encoded;
    } cases[] = {
        {"3f2a9c1e-0b7d-4e11-9a55-6c0f1b2d3e4f", "3f2a9c1e-0b7d-4e11-9a55-6c0f1b2d3e4f"},
        {"a/../../registration", "a%2F..%2F..%2Fregistration"},
        {"x?y=1&z#f", "x%3Fy%3D1%26z%23f"},
        {"sp ace%", "sp%20ace%25"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"v1.2_~", "v1.2_~"},
        {"\xC3\xA9", "%C3%A9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodePathSegment(c.id), c.encoded) << c.id;
    }
}

}  // namespace
}  // namespace Zembrix::Kzp::RemInst
