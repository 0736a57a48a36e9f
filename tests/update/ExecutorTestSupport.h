#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "TulvonProxyStub.h"
#include "modules/InterfacePtr.h"
#include "modules/Module.h"
#include "modules/ModulePtr.h"
#include "tasks/AssignedTask.h"
#include "update/BaseExecutor.h"
#include "update/InstallerLaunch.h"

namespace Zembrix::Kzp::Test {

// The agent-core link with the few answers an executor asks for.
class FakeLink : public Module, public TulvonProxyStub {
public:
    std::string backendAddress = "tm.example.test";
    std::string agentId = "agent-7";
    bool failBackendAddress = false;

    std::string GetBackendAddress(bool) override {
        if (failBackendAddress) throw std::runtime_error("link down");
        return backendAddress;
    }
    std::string GetAgentId() override { return agentId; }

    Response SendRequest(Verb, const std::string&, const Headers&, std::string, const Net::RetrySettings&) override {
        return {};
    }

    InterfacePtr<TulvonProxyInterface> Holder() { return InterfacePtr<TulvonProxyInterface>(ModulePtr(this), nullptr); }
};

// An assigned task whose run-time flags a test can set.
class TestTask : public Tmgr::AssignedTask {
public:
    using Tmgr::AssignedTask::AssignedTask;
    void Cancel(TaskCancelReason reason) {
        cancelReason_ = reason;
        cancelled_ = true;
    }
    void MarkCompleted() { completed_ = true; }
};

// An UpdateAgent task with `argumentJson` (converted with the task schema
// when `convert`).
std::shared_ptr<TestTask> MakeTask(Tmgr::Id id, const std::string& argumentJson, bool convert = true);

// Records the reports of an executor; the service takes them unless told not to.
class RecordingTaskOps : public RemInst::ExecutorTaskOps {
public:
    bool acceptStart = true;
    bool acceptCompletion = true;
    std::vector<std::string> completions;  // execution result JSON of each accepted completion
    std::vector<std::string> warnings;

    void SetStarted(Tmgr::AssignedTask& task) override;
    void SetCompleted(Tmgr::AssignedTask& task, std::shared_ptr<Tmgr::ExecutionResult> result) override;
    void AddWarning(Tmgr::AssignedTask& task, Err::DomainError warning) override;
};

// A base executor whose start goes through an InstallerLaunch, as the
// update executor's does.
class TestExecutor : public RemInst::BaseExecutor {
public:
    using RemInst::BaseExecutor::BaseExecutor;
    void Run(std::mutex&) override {}
    bool StartProcess() override { return launch ? launch->StartProcess() : BaseExecutor::StartProcess(); }
    RemInst::InstallerLaunch* launch = nullptr;
    std::atomic<bool> stop{false};
};

// Compact JSON of the executor's current outcome.
std::string OutcomeJson(const RemInst::BaseExecutor& executor);

}  // namespace Zembrix::Kzp::Test
