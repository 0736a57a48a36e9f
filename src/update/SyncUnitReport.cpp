/*
 * Sends the available-features report to the sync unit as a single POST through the agent core,
 * with a retry policy attached. The policy lets a fixed set of network error types be retried and
 * leaves the decision on each failure to ShouldRetrySyncUnitReport, which pauses through the
 * caller's stoppable wait.
 */
#include "update/SyncUnitReport.h"

#include <algorithm>
#include <string>
#include <utility>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include "agentcore/TulvonProxyInterface.h"
#include "common/JsonHelpers.h"
#include "logger/Log.h"
#include "logger/ScopeTracer.h"
#include "net/Error.h"
#include "net/RetrySettings.h"

namespace Zembrix::Kzp::RemInst {
namespace {

const char* const kChannel = "UpdateController";
constexpr std::size_t kMaxAttempts = 10;
constexpr std::size_t kMaxPauseExponent = 6;

}  // namespace

const char* const SYNC_UNIT_AVAILABLE_FEATURES_TARGET = "/api/sync_unit/available_features";

// Worked numbers: attempt 0 waits 1 s, attempt 3 waits 8 s, attempts 6 to 9 each wait 64 s, and
// attempt 10 stops. Non-HTTP errors such as connect errors or timeouts skip the status check and
// go straight to the pause.
bool ShouldRetrySyncUnitReport(const Net::Error& error, std::size_t attempt, const StoppableWait& wait) {
    if (attempt >= kMaxAttempts) {
        return false;
    }
    if (error.GetType() == Net::Error::HTTPError) {
        const int status = error.Code();
        if (status != 502 && status != 503) {
            return false;
        }
    }
    // The 1LL literal does the shift in 64 bits, and the exponent is capped at 6.
    const auto pause = std::chrono::seconds(1LL << std::min(attempt, kMaxPauseExponent));
    return wait(pause);
}

void SendAvailableFeaturesToSyncUnit(TulvonProxyInterface& proxy, const AvailableFeatures& report,
                                     StoppableWait wait) {
    ScopeTracer tracer(trace, "SendAvailableFeaturesToSyncUnit", kChannel);
    Net::RetrySettings retry;
    retry.retryable = {Net::Error::ConnectError, Net::Error::HTTPError, Net::Error::InternalTimeout,
                       Net::Error::ProxyServerConnectError, Net::Error::ProxyEndpointConnectError};
    // The wait is moved into the callback, which owns it from then on.
    retry.callback = [wait = std::move(wait)](const Net::Error& error, std::size_t attempt) {
        return ShouldRetrySyncUnitReport(error, attempt, wait);
    };
    proxy.SendRequest(boost::beast::http::verb::post, SYNC_UNIT_AVAILABLE_FEATURES_TARGET,
                      TulvonProxyInterface::Headers{}, json::Serialize(report), retry);
}

}  // namespace Zembrix::Kzp::RemInst
