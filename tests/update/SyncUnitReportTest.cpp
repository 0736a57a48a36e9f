// The available-features report to the sync unit: its retry decision, and
// the POST relayed through the agent-core link to the development agent
// core's sync unit, with scripted failures.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/filesystem/operations.hpp>

#include "DevCore.h"
#include "DevCoreClient.h"
#include "LogCapture.h"
#include "UpdateTestSupport.h"
#include "agentcore/TulvonProxy.h"
#include "modules/ModuleDispatcher.h"
#include "modules/ModuleManager.h"
#include "net/Error.h"
#include "update/SyncUnitReport.h"

namespace Zembrix::Kzp::RemInst {
namespace {

using std::chrono::seconds;

// An HTTPError whose response carries only the status code.
Net::HTTPError HttpStatus(unsigned status) {
    Net::StringResponse response;
    response.result(status);
    return Net::HTTPError(response);
}

struct RetryCase {
    const char* name;
    bool http;  // else a connect error
    unsigned status;
    // The number of attempts already made. The expected pause is 2^attempt seconds, capped at 64.
    std::size_t attempt;
    // True means the pause ran to its end. False means a stop came during it.
    bool waitRunsOut;  // what the stoppable wait answers
    bool retried;
    std::vector<seconds> waits;
};

class SyncUnitRetry : public ::testing::TestWithParam<RetryCase> {};

TEST_P(SyncUnitRetry, DecidesAndWaits) {
    const RetryCase& c = GetParam();
    std::vector<seconds> waits;
    const StoppableWait wait = [&](seconds pause) {
        waits.push_back(pause);
        return c.waitRunsOut;
    };
    const bool retried =
        c.http ? ShouldRetrySyncUnitReport(HttpStatus(c.status), c.attempt, wait)
               : ShouldRetrySyncUnitReport(Net::ConnectError(boost::asio::error::connection_refused), c.attempt, wait);
    EXPECT_EQ(retried, c.retried);
    EXPECT_EQ(waits, c.waits);
}

// Pauses follow 2^attempt: attempt 0 gives 1 s, attempt 3 gives 8 s, attempt 6 gives 64 s, and
// attempt 9 (512 s) is capped at 64 s. Only 502, 503 and connect errors are retried. Attempt 10
// gives up without waiting, and a stopped pause gives up after it has been recorded.
const RetryCase kRetryCases[] = {
    {"Http500NotRetried", true, 500, 0, true, false, {}},
    {"Http404NotRetried", true, 404, 2, true, false, {}},
    {"Http502FirstAttemptWaitsOne", true, 502, 0, true, true, {seconds(1)}},
    {"Http503AttemptThreeWaitsEight", true, 503, 3, true, true, {seconds(8)}},
    {"ConnectAttemptSixCapsAt64", false, 0, 6, true, true, {seconds(64)}},
    {"ConnectAttemptNineWaits64", false, 0, 9, true, true, {seconds(64)}},
    {"AttemptTenNeverRetried", false, 0, 10, true, false, {}},
    {"StopDuringPauseGivesUp", true, 503, 1, false, false, {seconds(2)}},
};

INSTANTIATE_TEST_SUITE_P(Cases, SyncUnitRetry, ::testing::ValuesIn(kRetryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The link keeps its resource cache in the working directory.
class WorkingDirectory {
public:
    // dir_ is declared first, so the scratch directory exists before the working directory is
    // switched into it.
    WorkingDirectory() : previous_(boost::filesystem::current_path()) { boost::filesystem::current_path(dir_.Path()); }
    ~WorkingDirectory() {
        // Restores the previous working directory through the error_code overload so the
        // destructor cannot throw. This runs before dir_ is removed.
        boost::system::error_code ignored;
        boost::filesystem::current_path(previous_, ignored);
    }

private:
    Kzp::Test::ScratchDir dir_;
    boost::filesystem::path previous_;
};

Err::DomainError Failure() { return Err::DomainError("YNXAgent", "InstallFailed", "boom"); }

AvailableFeatures Report() {
    AvailableFeatures report;
    report.features.insert(AvailableFeature("f1", FeatureState::installed, NoError()));
    // Gives one feature an error and one without, so the JSON check covers both forms.
    report.features.insert(AvailableFeature("f2", FeatureState::not_installed, Failure()));
    return report;
}

class SyncUnitRoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        const ModuleDispatcher dispatcher(manager_, link_.get());
        ASSERT_TRUE(link_->Initialize(dispatcher));
        link_->Start(dispatcher);
        ASSERT_TRUE(link_->IsReady());
    }
    void TearDown() override { link_->Finish(); }

    std::vector<std::string> Posts() const {
        std::vector<std::string> bodies;
        for (const auto& request : core_.Requests(SYNC_UNIT_AVAILABLE_FEATURES_TARGET)) {
            // Any request to the report target that is not a POST fails the test. The bodies are
            // returned in the order they were sent.
            EXPECT_EQ(request.method, "POST");
            bodies.push_back(request.body);
        }
        return bodies;
    }

    // Members are built in declaration order and destroyed in reverse. The link is therefore
    // created inside the scratch directory and destroyed before the old working directory is
    // restored.
    WorkingDirectory directory_;
    Kzp::Test::LogCapture log_;
    Kzp::Test::DevCore core_{Kzp::Test::DevCore::Options::Registered()};
    // Points the link at the development core for the lifetime of the fixture.
    Kzp::Test::ScopedQmbEndpoint endpoint_{core_.Endpoint()};
    ModuleManager manager_;
    std::unique_ptr<TulvonProxy> link_ = std::make_unique<TulvonProxy>();
    std::vector<seconds> waits_;
    // Records each pause and always reports it as run out, so the retries are never stopped.
    StoppableWait wait_ = [this](seconds pause) {
        waits_.push_back(pause);
        return true;
    };
};

TEST_F(SyncUnitRoundTrip, ReportArrivesAsCompactJson) {
    SendAvailableFeaturesToSyncUnit(*link_, Report(), wait_);

    // f1 has no "error" key. f2's error is spliced in unquoted from Failure().ToString().
    const std::string expected =
        R"({"features":[{"name":"f1","state":"installed"},)"
        R"({"name":"f2","state":"not_installed","error":)" +
        Failure().ToString() + "}]}";
    EXPECT_EQ(Posts(), std::vector<std::string>{expected});
    // The core stored the report, not just received it. No waits means no retries happened.
    EXPECT_EQ(core_.Sync().Reports(), std::vector<std::string>{expected});
    EXPECT_TRUE(waits_.empty());
}

TEST_F(SyncUnitRoundTrip, UnavailableSyncUnitIsRetriedWithGrowingPauses) {
    // The 503 and 502 answers come first, and the third POST is handled normally. The pauses after
    // attempts 0 and 1 are 1 s and 2 s.
    core_.SetAnswer("POST", SYNC_UNIT_AVAILABLE_FEATURES_TARGET, 503, "{}", 1);
    core_.SetAnswer("POST", SYNC_UNIT_AVAILABLE_FEATURES_TARGET, 502, "{}", 1);

    SendAvailableFeaturesToSyncUnit(*link_, Report(), wait_);

    EXPECT_EQ(Posts().size(), 3u);
    EXPECT_EQ(core_.Sync().Reports().size(), 1u);
    EXPECT_EQ(waits_, (std::vector<seconds>{seconds(1), seconds(2)}));
}

TEST_F(SyncUnitRoundTrip, OtherErrorStatusIsSentOnceAndIgnored) {
    core_.SetAnswer("POST", SYNC_UNIT_AVAILABLE_FEATURES_TARGET, 500, "{}", 0);

    // A 500 is not retried, and the failure does not escape the call.
    EXPECT_NO_THROW(SendAvailableFeaturesToSyncUnit(*link_, Report(), wait_));

    EXPECT_EQ(Posts().size(), 1u);
    EXPECT_TRUE(core_.Sync().Reports().empty());
    EXPECT_TRUE(waits_.empty());
}

TEST_F(SyncUnitRoundTrip, StopDuringPauseEndsTheRetries) {
    core_.SetAnswer("POST", SYNC_UNIT_AVAILABLE_FEATURES_TARGET, 503, "{}", 0);
    const StoppableWait stopping = [this](seconds pause) {
        waits_.push_back(pause);
        return false;
    };

    EXPECT_NO_THROW(SendAvailableFeaturesToSyncUnit(*link_, Report(), stopping));

    EXPECT_EQ(Posts().size(), 1u);
    // The one pause after the first 503 returns false, so no second POST is sent.
    EXPECT_EQ(waits_, std::vector<seconds>{seconds(1)});
}

TEST_F(SyncUnitRoundTrip, SyncUnitRefusesWhatIsNotAReport) {
    // Calls the core directly with its current token, bypassing the link, to test the core's own
    // validation of report bodies.
    const std::vector<std::pair<std::string, std::string>> auth{{"Authorization", "Bearer " + core_.CurrentToken()}};
    for (const std::string body : {"[]", R"({"features":{}})", R"({"features":[{"name":"f"}]})",
                                   R"({"features":[{"name":"f","state":"installed","error":"x"}]})"}) {
        const auto reply = Kzp::Test::DevCoreCall(core_.ApiPort(), "POST", SYNC_UNIT_AVAILABLE_FEATURES_TARGET, body, auth);
        EXPECT_EQ(reply.status, 400u) << body;
    }
    // None of the four bodies was stored, and the listing endpoint confirms that the store is
    // empty.
    EXPECT_TRUE(core_.Sync().Reports().empty());
    const auto listed = Kzp::Test::DevCoreCall(core_.ApiPort(), "GET", "/control/sync_unit");
    EXPECT_EQ(listed.body, R"({"reports":[]})");
}

}  // namespace
}  // namespace Zembrix::Kzp::RemInst
