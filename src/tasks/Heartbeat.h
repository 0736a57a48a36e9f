#pragma once
#include <memory>
#include <vector>

#include "tasks/Blocker.h"

namespace Zembrix::Kzp::Tmgr {

// The answer to one heartbeat.
struct Heartbeat {
    bool mustCancel = false;
    Id taskId = -1;
    bool notFound = false;   // the service answered 404
    bool conflict = false;   // the service answered 409
    std::vector<std::shared_ptr<Blocker>> resolvedBlockers;
};

}  // namespace Zembrix::Kzp::Tmgr
