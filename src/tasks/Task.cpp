/*
 * Builds tasks and their shared base from caller settings, and turns a task's argument JSON into a
 * flatbuffer for a named schema. The last successful conversion is cached, so validating again
 * against the same schema does no work.
 */
#include "tasks/Task.h"

#include <stdexcept>

#include "common/FbConverter.h"

namespace Zembrix::Kzp::Tmgr {

TaskBase::TaskBase(std::string type, std::string uuid, std::unique_ptr<Policy> policy,
                   std::unique_ptr<Resource> resource, ProgressSettings progress, Id workflowId, ContextMap objFields,
                   ContextMap strFields)
    : uuid_(std::move(uuid)),
      workflowId_(workflowId),
      type_(std::move(type)),
      progress_{0, progress.total},
      policy_(std::move(policy)),
      resource_(std::move(resource)),
      progressEnabled_(progress.enabled),
      objFields_(std::move(objFields)),
      strFields_(std::move(strFields)) {}

void Task::Arguments::ToFlatBuff(const std::string& schema) {
    FbConverter converter(schema.c_str());
    auto buffer = converter.GenerateFlatbufferFromJson(json_);
    buffer_ = std::move(buffer);
    // The schema is recorded together with its buffer, after the conversion has returned.
    // Validate's cache check therefore only matches a schema that really produced the current
    // buffer.
    schema_ = schema;
}

bool Task::Arguments::Validate(const std::string& schema) {
    // A matching schema alone is not enough. An empty buffer forces a new conversion, so an
    // earlier conversion that produced no bytes is never treated as cached.
    if (schema_ == schema && buffer_.size() > 0) {
        return true;
    }
    try {
        ToFlatBuff(schema);
        return true;
    } catch (const std::exception& e) {
        error_ = e.what();
        return false;
    } catch (...) {
        error_ = "unknown conversion failure";
        return false;
    }
}

// The default task starts with an empty Arguments object rather than a null pointer, as the full
// constructor and SetArgument also do.
Task::Task() : arguments_(std::make_shared<Arguments>()) {}

Task::Task(std::string type, std::string queue, std::unique_ptr<Policy> policy, std::unique_ptr<Resource> resource,
           Affinity affinity, std::shared_ptr<Arguments> arguments, std::string startedByUser, Priority priority,
           CancelSettings cancel, TimeoutSettings timeouts, ProgressSettings progress, Id workflowId,
           ContextMap objFields, ContextMap strFields, const std::string& shard)
    : TaskBase(std::move(type), {}, std::move(policy), std::move(resource), progress, workflowId, std::move(objFields),
               std::move(strFields)),
      queue_(std::move(queue)),
      priority_(priority),
      arguments_(arguments ? std::move(arguments) : std::make_shared<Arguments>()),
      affinity_(std::move(affinity)),
      startedByUser_(std::move(startedByUser)),
      cancel_(cancel),
      timeouts_(timeouts),
      shard_(shard) {}

Task::~Task() = default;

std::int64_t Task::GetHeartbeatIntervalToSend() const {
    if (cancel_.heartbeatIntervalOverride) {
        return *cancel_.heartbeatIntervalOverride;
    }
    // The override wins whenever it is present, even when it holds 0, because only its presence is
    // tested. Without one, a cancellable task sends heartbeatInterval and a non-cancellable one
    // sends 0.
    return cancel_.cancellable ? cancel_.heartbeatInterval : 0;
}

void Task::SetArgument(std::shared_ptr<Arguments> arguments) {
    arguments_ = arguments ? std::move(arguments) : std::make_shared<Arguments>();
}

}  // namespace Zembrix::Kzp::Tmgr
