#pragma once
#include <mutex>
#include <string>
#include <vector>

namespace Zembrix::Kzp::Test {

class DevCore;
struct DevCoreRequest;
struct DevCoreResponse;

// The backend's sync unit as the development agent core plays it: it takes
// the agent's available-features reports at POST
// "/api/sync_unit/available_features" and keeps them. A report must be a
// JSON object whose "features" is an array of objects with string "name"
// and "state" (and, when present, an object "error"); anything else is
// answered 400 and not kept. Accepted reports are answered 204. Scripted
// statuses come from the core's SetAnswer (/control/answer); GET
// /control/sync_unit lists the reports kept.
class SyncUnit {
public:
    explicit SyncUnit(DevCore& core);

    void Register();
    // Accepted report bodies, oldest first.
    std::vector<std::string> Reports() const;
    // GET /control/sync_unit -> {"reports": [<report>, ...]}
    DevCoreResponse Control(const DevCoreRequest& request);

private:
    DevCoreResponse AvailableFeatures(const DevCoreRequest& request);

    DevCore& core_;
    mutable std::mutex mutex_;
    std::vector<std::string> reports_;
};

}  // namespace Zembrix::Kzp::Test
