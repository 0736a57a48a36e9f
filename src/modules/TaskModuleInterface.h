#pragma once
#include <memory>

namespace Zembrix::Kzp {

namespace Tmgr {
class AssignedTask;
}

// Mix-in of a module that runs tasks handed to it by the task manager.
class TaskModuleInterface {
public:
    // Progress of a running task; no module reports anything in it yet.
    struct TaskProgress {};

    virtual ~TaskModuleInterface() = default;
    // Performs the task and completes it through the task object; returns
    // soon after the task is marked cancelled.
    virtual void Run(std::shared_ptr<Tmgr::AssignedTask> task) = 0;
    // Fills in `progress` and returns true when there is something to report.
    virtual bool GetProgress(TaskProgress& progress);
};

}  // namespace Zembrix::Kzp
