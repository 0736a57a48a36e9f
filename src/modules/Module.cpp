#include "modules/Module.h"

#include <chrono>
#include <exception>

#include "modules/ModuleException.h"

namespace Zembrix::Kzp {

Module::~Module() = default;

bool Module::Initialize(const ModuleDispatcher&) {
    return true;
}

void Module::Start(const ModuleDispatcher&) {}

void Module::Finish() {}

void Module::Finalize(const ModuleDispatcher&) {}

void Module::AddAsyncTask(std::future<void> task) {
    std::lock_guard lock(mutex_);
    if (finished_) {
        throw ModuleException("You cannot start async tasks after module has finished.");
    }
    // Only futures that finished cleanly are forgotten here: a stored failure
    // must stay in the list until the manager's periodic check re-raises it.
    while (!asyncTasks_.empty()) {
        std::future<void>& front = asyncTasks_.front();
        if (!front.valid()) {
            asyncTasks_.pop_front();
            continue;
        }
        const std::future_status status = front.wait_for(std::chrono::seconds(0));
        if (status == std::future_status::deferred) {
            asyncTasks_.pop_front();
            continue;
        }
        if (status == std::future_status::timeout) {
            break;
        }
        try {
            front.get();
        } catch (...) {
            // get() consumed the shared state; put the failure back in an
            // equivalent ready future so that it is reported later.
            std::promise<void> failed;
            failed.set_exception(std::current_exception());
            front = failed.get_future();
            break;
        }
        asyncTasks_.pop_front();
    }
    asyncTasks_.push_back(std::move(task));
}

}  // namespace Zembrix::Kzp
