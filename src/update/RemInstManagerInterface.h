#pragma once
#include <string>

#include "modules/TaskModuleInterface.h"

namespace Zembrix::Kzp {

namespace RemInst {
class UpdateControllerConfig;
// Whether the remote-installation manager creates an executor for the tasks
// of `queue`; a task of any other queue is neither run nor completed there.
bool HasExecutorForQueue(const std::string& queue);
}

// Runs the agent-update tasks that the update controller hands over.
class RemInstManagerInterface : public TaskModuleInterface {
public:
    ~RemInstManagerInterface() override = default;
    // Whether the last run ended with its completion report still failing.
    virtual bool GetTaskCompletionFailed() = 0;
    virtual void ApplyConfig(const RemInst::UpdateControllerConfig& config) = 0;
    virtual void SetTaskCompletionFailed(bool failed) = 0;
};

}  // namespace Zembrix::Kzp
