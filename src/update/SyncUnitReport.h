#pragma once
#include <chrono>
#include <cstddef>
#include <functional>

#include "update/AvailableFeatures.h"

namespace Zembrix::Kzp {
class TulvonProxyInterface;
namespace Net {
class Error;
}
}  // namespace Zembrix::Kzp

namespace Zembrix::Kzp::RemInst {

extern const char* const SYNC_UNIT_AVAILABLE_FEATURES_TARGET;

// Waits the given time unless the caller is being stopped; true when the
// full time passed while it still runs.
using StoppableWait = std::function<bool(std::chrono::seconds)>;

// Whether to send the report again after `error` on zero-based `attempt`:
// never from attempt 10 on, never for an HTTP error other than 502 and 503;
// otherwise after a pause of 2^attempt seconds (at most 64) through `wait`,
// and only when that pause was not cut short.
bool ShouldRetrySyncUnitReport(const Net::Error& error, std::size_t attempt, const StoppableWait& wait);

// POSTs the report as compact JSON to the sync unit through the agent core.
// The answer is not examined; a transport failure that the retry decision
// gave up on leaves as Net::Error.
void SendAvailableFeaturesToSyncUnit(TulvonProxyInterface& proxy, const AvailableFeatures& report,
                                     StoppableWait wait);

}  // namespace Zembrix::Kzp::RemInst
