#pragma once
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FakeTaskService.h"
#include "RestModuleFakes.h"
#include "LogCapture.h"
#include "Timing.h"
#include "VirtualWaitClock.h"
#include "modules/ModuleManager.h"
#include "modules/RegisterModule.h"
#include "modules/TaskModuleInterface.h"
#include "rest/RebootDetectorInterface.h"
#include "rest/StatusController.h"
#include "tasks/AssignedTask.h"
#include "tasks/TaskManager.h"

namespace Zembrix::Kzp::Tmgr::Fakes {

using Kzp::Test::Eventually;

// Holds module runs until the test opens it.
class Gate {
public:
    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    // Also gives way to a cancellation, so that a stop is never held up.
    void Pass(const std::shared_ptr<AssignedTask>& task) {
        std::unique_lock lock(mutex_);
        while (!open_ && !task->IsCancelled()) {
            cv_.wait_for(lock, std::chrono::milliseconds(1));
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// What the fixture's modules are built from; set before the modules exist.
struct HarnessState {
    FakeTaskService* service = nullptr;
    int restartReason = 1;
    ConfigurationTypes::TaskManager config;
    // Makes the service clients instead of the product's factory when set.
    std::function<std::unique_ptr<TmgrServiceFactoryInterface>()> factory;
};

inline HarnessState& State() {
    static HarnessState state;
    return state;
}

class FakeRebootDetector : public Module, public RebootDetectorInterface {
public:
    int GetRestartReason() const override { return State().restartReason; }
    bool IsFirstLaunch() const override { return false; }
    bool CheckRebootSinceEvent(const std::string&) override { return false; }
    void NewEvent(const std::string&) override {}
    bool CheckIfEventExists(const std::string&) override { return false; }
};

inline Module* NewRebootDetector() {
    return new FakeRebootDetector();
}

inline Module* NewAgentCore() {
    auto* core = new FakeAgentCore();
    core->service = State().service;
    return core;
}

inline Module* NewTaskManager() {
    auto factory = State().factory ? State().factory() : std::make_unique<TaskManagerServiceFactory>();
    return new TaskManager(std::move(factory), State().config, false);
}

// A task module whose behaviour the test sets; by default it completes the
// task with "ok". Counts runs and the most that ran at once.
class TestTaskModule : public TaskModuleInterface {
public:
    std::function<void(const std::shared_ptr<AssignedTask>&)> behaviour = [](const auto& task) {
        Err::DomainError none("", "");
        none.SetObject();
        task->SetCompleted(ErrorCode::ok, std::move(none), "");
    };

    void Run(std::shared_ptr<AssignedTask> task) override {
        const int now = ++running_;
        int seen = maxRunning_.load();
        while (now > seen && !maxRunning_.compare_exchange_weak(seen, now)) {
        }
        {
            std::lock_guard lock(mutex_);
            runs_.push_back(task->GetId());
            restarted_.push_back(task->IsRestarted());
        }
        try {
            behaviour(task);
        } catch (...) {
            --running_;
            throw;
        }
        --running_;
    }

    std::vector<std::int64_t> Runs() const {
        std::lock_guard lock(mutex_);
        return runs_;
    }
    std::vector<bool> Restarted() const {
        std::lock_guard lock(mutex_);
        return restarted_;
    }
    int MaxRunning() const { return maxRunning_; }
    int Running() const { return running_; }

private:
    mutable std::mutex mutex_;
    std::vector<std::int64_t> runs_;
    std::vector<bool> restarted_;
    std::atomic<int> running_{0};
    std::atomic<int> maxRunning_{0};
};

// The task manager between a fake reboot detector and a fake agent core that
// relays to a fake task service, in a module manager of its own.
class TaskManagerHarness : public ::testing::Test {
protected:
    using Mode = Kzp::Test::VirtualWaitClock::Mode;

    void SetUp() override {
        State() = HarnessState{};
        State().service = &service_;
        State().config.allow_work_without_pm = true;
    }
    void TearDown() override { Stop(); }

    // Installs the clock and registers the fakes and the task manager.
    // With the status controller, as the agent registers them: a fake HTTP
    // controller before the task manager, the status controller after it.
    void Build(Mode mode = Mode::Manual, bool withStatusController = false) {
        clock_.emplace(mode);
        RegisterModule<>("RebootDetector").Implements<RebootDetectorInterface>().CreateFromFunc<&NewRebootDetector>();
        RegisterModule<>("TulvonProxy").Implements<TulvonProxyInterface>().CreateFromFunc<&NewAgentCore>();
        if (withStatusController) {
            controller_ = &Kzp::Test::AddFakeController();
        }
        RegisterModule<>("TaskManager").Implements<TaskManagerInterface>().CreateFromFunc<&NewTaskManager>();
        if (withStatusController) {
            RegisterModule<HTTPControllerInterface>("StatusCtrl")
                .Implements<StatusControllerInterface>()
                .CreateFromFunc<&CreateStatusController>();
        }
        manager_.InitializeAllModules();
    }
    void Start() { manager_.StartAllModules(); }
    void Stop() {
        service_.Close();
        manager_.Destroy();
    }

    TaskManager& Manager() { return dynamic_cast<TaskManager&>(*manager_.GetModule<TaskManagerInterface>()); }
    TaskManagerInterface& Interface() { return Manager(); }
    Kzp::Test::VirtualWaitClock& Clock() { return **clock_; }

    TaskManagerInterface::RegistrationSettings Settings(const std::string& queue, std::uint8_t qos = 2) {
        TaskManagerInterface::RegistrationSettings settings;
        settings.queue = queue;
        settings.qos = qos;
        return settings;
    }
    bool Requested(std::chrono::seconds duration) {
        for (const auto& requested : Clock().Requested()) {
            if (requested == duration) {
                return true;
            }
        }
        return false;
    }

    Kzp::Test::LogCapture log_;
    FakeTaskService service_;
    TestTaskModule module_;
    Kzp::Test::FakeController* controller_ = nullptr;
    std::optional<Kzp::Test::ScopedVirtualClock> clock_;
    ModuleManager manager_;
};

}  // namespace Zembrix::Kzp::Tmgr::Fakes
