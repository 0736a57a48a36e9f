/*
 * Helpers for executor tests. MakeTask builds an UpdateAgent task in the auto-update queue from
 * argument JSON. RecordingTaskOps marks starts and completions only when its flags allow, and
 * keeps completion JSON and warning texts for later checks. OutcomeJson renders an executor's
 * result.
 */
#include "ExecutorTestSupport.h"

#include "tasks/ExecutionResult.h"

namespace Zembrix::Kzp::Test {

std::shared_ptr<TestTask> MakeTask(Tmgr::Id id, const std::string& argumentJson, bool convert) {
    Tmgr::Task task;
    task.SetId(id);
    task.SetType("UpdateAgent");
    task.SetQueue(RemInst::AUTO_UPDATE_QUEUE);
    auto arguments = std::make_shared<Tmgr::Task::Arguments>(argumentJson);
    // When convert is false, the arguments stay as plain JSON.
    if (convert) {
        arguments->ToFlatBuff(RemInst::AUTO_UPDATE_ARGS_SCHEMA);
    }
    task.SetArgument(arguments);
    return std::make_shared<TestTask>(std::move(task));
}

void RecordingTaskOps::SetStarted(Tmgr::AssignedTask& task) {
    if (acceptStart) {
        task.MarkStarted();
    }
}

void RecordingTaskOps::SetCompleted(Tmgr::AssignedTask& task, std::shared_ptr<Tmgr::ExecutionResult> result) {
    if (acceptCompletion) {
        completions.push_back(Tmgr::CreateExecutionResultJSON(*result));
        // The cast is unchecked, so the task must be a TestTask such as MakeTask returns.
        static_cast<TestTask&>(task).MarkCompleted();
    }
}

void RecordingTaskOps::AddWarning(Tmgr::AssignedTask&, Err::DomainError warning) {
    warnings.push_back(warning.ToString());
}

std::string OutcomeJson(const RemInst::BaseExecutor& executor) {
    // The executor must already hold a result, because it is dereferenced here.
    return Tmgr::CreateExecutionResultJSON(*executor.GetExecutionResult());
}

}  // namespace Zembrix::Kzp::Test
