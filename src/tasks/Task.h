/*
 * Declares the task model that the agent exchanges with the task service. A base class holds
 * identity, state, progress, tags, context maps and shared policy, resource and result records.
 * Task adds queue, priority, arguments, affinity, cancel, timeout and requeue settings. Policy and
 * resource arrive as unique pointers but are stored as shared pointers, and arguments are held by
 * shared pointer. A copied Task therefore shares those objects with the original. Fields are plain
 * values changed only through the setters; nothing here checks their consistency.
 */
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <flatbuffers/detached_buffer.h>

#include "tasks/ExecutionResult.h"
#include "tasks/TaskEnums.h"

namespace Zembrix::Kzp::Tmgr {

// The run-mode marker of a scheduled run, kept as the started-by-user text.
inline constexpr const char* STARTED_BY_SCHEDULE = "BY_SCHEDULE";

struct Policy {
    std::string id;
    std::string type;
    std::string name;
};

struct Resource {
    std::string id;
    std::string type;
    std::string name;
};

struct Affinity {
    std::string agentId;
    std::string second{};  // never sent
};

// Both values are 16-bit unsigned, so they range from 0 to 65535. A default Progress reads 0 of
// 100.
struct Progress {
    std::uint16_t current = 0;
    std::uint16_t total = 100;
};

using ContextMap = std::map<std::string, std::string>;

// What tasks and activities have in common.
class TaskBase {
public:
    // Carries no current value: the base constructor always starts current at 0.
    struct ProgressSettings {
        bool enabled = true;
        std::uint16_t total = 100;
    };

    // A default base has state none and -1 for both id and workflow id until the setters fill
    // them.
    TaskBase() = default;
    TaskBase(std::string type, std::string uuid, std::unique_ptr<Policy> policy, std::unique_ptr<Resource> resource,
             ProgressSettings progress, Id workflowId, ContextMap objFields, ContextMap strFields);

    State GetState() const { return state_; }
    Id GetId() const { return id_; }
    Id GetWorkflowId() const { return workflowId_; }
    std::string GetUUID() const { return uuid_; }
    std::string GetType() const { return type_; }
    Progress GetProgress() const { return progress_; }
    bool IsProgressEnabled() const { return progressEnabled_; }
    std::vector<std::string> GetTags() const { return tags_; }
    std::string GetContext() const { return context_; }
    const ContextMap& GetAdditionalContextObjFields() const { return objFields_; }
    const ContextMap& GetAdditionalContextStrFields() const { return strFields_; }
    // The returned pointers share ownership with the task, so changes made through them are seen
    // by the task and by every copy of it.
    std::shared_ptr<ExecutionResult> GetExecutionResult() const { return result_; }
    std::shared_ptr<Policy> GetPolicy() const { return policy_; }
    std::shared_ptr<Resource> GetResource() const { return resource_; }

    // Filled from service answers and by the operations that report to the service.
    void SetState(State state) { state_ = state; }
    void SetId(Id id) { id_ = id; }
    void SetWorkflowId(Id id) { workflowId_ = id; }
    void SetUUID(std::string uuid) { uuid_ = std::move(uuid); }
    void SetType(std::string type) { type_ = std::move(type); }
    // Neither setter checks current against total; a current above total is stored as given.
    void SetProgressValues(std::uint16_t current, std::uint16_t total) { progress_ = {current, total}; }
    void SetProgressCurrent(std::uint16_t current) { progress_.current = current; }
    void SetProgressEnabled(bool enabled) { progressEnabled_ = enabled; }
    void SetTags(std::vector<std::string> tags) { tags_ = std::move(tags); }
    void SetContext(std::string context) { context_ = std::move(context); }
    void SetExecutionResult(std::shared_ptr<ExecutionResult> result) { result_ = std::move(result); }
    void SetPolicy(std::shared_ptr<Policy> policy) { policy_ = std::move(policy); }
    void SetResource(std::shared_ptr<Resource> resource) { resource_ = std::move(resource); }

protected:
    State state_ = State::none;
    std::string uuid_;
    // Stays -1 until SetId is called.
    Id id_ = -1;
    Id workflowId_ = -1;
    std::string type_;
    Progress progress_;
    std::vector<std::string> tags_;
    std::shared_ptr<ExecutionResult> result_;
    std::shared_ptr<Policy> policy_;
    std::shared_ptr<Resource> resource_;
    bool progressEnabled_ = true;
    ContextMap objFields_;
    ContextMap strFields_;
    std::string context_;
};

// A task as the agent posts it or reads it from the service.
class Task : public TaskBase {
public:
    // The argument JSON text and the flatbuffer last built from it.
    class Arguments {
    public:
        // Empty defaults to empty JSON text, and Empty looks only at the text, never at the
        // buffer.
        explicit Arguments(std::string json = {}) : json_(std::move(json)) {}

        std::string String() const { return json_; }
        bool Empty() const { return json_.empty(); }
        std::string GetError() const { return error_; }
        // The buffer stays empty until a ToFlatBuff call succeeds.
        const flatbuffers::DetachedBuffer& FlatBuff() const { return buffer_; }
        // Converter failures propagate and leave buffer and schema as they were.
        void ToFlatBuff(const std::string& schema);
        // Never throws; a failure's text is kept for GetError.
        bool Validate(const std::string& schema);

    private:
        std::string json_;
        // The schema that buffer_ was built for; together with a non-empty buffer it lets Validate
        // skip conversion.
        std::string schema_;
        flatbuffers::DetachedBuffer buffer_;
        // Text of the last failed Validate; a later success does not clear it.
        std::string error_;
    };

    struct CancelSettings {
        bool cancellable = true;
        std::int64_t heartbeatInterval = 4294967295;
        // When set, this value is sent whatever the cancellable flag says.
        std::optional<std::int64_t> heartbeatIntervalOverride;
    };

    struct TimeoutSettings {
        std::int64_t queueTimeout = 86400;
        std::int64_t ackTimeout = 300;
        std::int64_t execTimeout = 86400;
        std::int64_t lifeTime = 0;
    };

    // No constructor fills these; they keep their defaults (not sustainable, count 0) until
    // SetRequeueSettings replaces both at once.
    struct RequeueSettings {
        bool sustainable = false;
        std::int32_t maxAssignCount = 0;
    };

    // The starting values of a task that is read field by field.
    Task();
    Task(std::string type, std::string queue, std::unique_ptr<Policy> policy, std::unique_ptr<Resource> resource,
         Affinity affinity, std::shared_ptr<Arguments> arguments, std::string startedByUser, Priority priority,
         CancelSettings cancel, TimeoutSettings timeouts, ProgressSettings progress, Id workflowId,
         ContextMap objFields, ContextMap strFields, const std::string& shard);
    // The defaulted copies copy the shared pointers, not the objects they point to, so copies
    // share Arguments, Policy, Resource and ExecutionResult.
    Task(const Task&) = default;
    Task(Task&&) = default;
    Task& operator=(const Task&) = default;
    Task& operator=(Task&&) = default;
    // Virtual so that a derived task can be destroyed through a Task pointer.
    virtual ~Task();

    std::string GetQueue() const { return queue_; }
    Priority GetPriority() const { return priority_; }
    std::shared_ptr<Arguments> GetArgument() const { return arguments_; }
    Affinity GetAffinity() const { return affinity_; }
    std::string GetStartedByUser() const { return startedByUser_; }
    bool IsCancellable() const { return cancel_.cancellable; }
    void SetCancellable(bool cancellable) { cancel_.cancellable = cancellable; }
    // The raw interval, ignoring both the override and the cancellable flag;
    // GetHeartbeatIntervalToSend gives the value actually sent.
    std::int64_t GetHeartbeatinterval() const { return cancel_.heartbeatInterval; }
    std::optional<std::int64_t> GetHeartbeatIntervalOverride() const { return cancel_.heartbeatIntervalOverride; }
    // The override when set, else the interval of a cancellable task, else 0.
    std::int64_t GetHeartbeatIntervalToSend() const;
    std::int64_t GetQueueTimeout() const { return timeouts_.queueTimeout; }
    std::int64_t GetAckTimeout() const { return timeouts_.ackTimeout; }
    std::int64_t GetExecTimeout() const { return timeouts_.execTimeout; }
    std::int64_t GetLifeTime() const { return timeouts_.lifeTime; }
    bool IsSustainable() const { return requeue_.sustainable; }
    std::int32_t GetMaxAssignCount() const { return requeue_.maxAssignCount; }
    void SetRequeueSettings(RequeueSettings settings) { requeue_ = settings; }
    // Starts at 0 and changes only through SetAssignCount.
    std::int32_t GetAssignCount() const { return assignCount_; }
    std::string GetShard() const { return shard_; }
    std::int64_t GetStartedAtNanoSec() const { return startedAtNanoSec_; }
    // An exact, case-sensitive comparison with STARTED_BY_SCHEDULE.
    bool IsStartedBySchedule() const { return startedByUser_ == STARTED_BY_SCHEDULE; }

    void SetQueue(std::string queue) { queue_ = std::move(queue); }
    void SetPriority(Priority priority) { priority_ = priority; }
    // A null pointer is replaced by an empty Arguments object.
    void SetArgument(std::shared_ptr<Arguments> arguments);
    void SetStartedByUser(std::string user) { startedByUser_ = std::move(user); }
    void SetAssignCount(std::int32_t count) { assignCount_ = count; }
    void SetStartedAtNanoSec(std::int64_t nanoseconds) { startedAtNanoSec_ = nanoseconds; }

protected:
    std::string queue_;
    Priority priority_ = Priority::none;
    std::shared_ptr<Arguments> arguments_;
    Affinity affinity_;
    std::string startedByUser_;
    CancelSettings cancel_;
    TimeoutSettings timeouts_;
    RequeueSettings requeue_;
    std::int32_t assignCount_ = 0;
    // Set only by the full constructor; there is no setter.
    std::string shard_;
    std::int64_t startedAtNanoSec_ = 0;
};

}  // namespace Zembrix::Kzp::Tmgr
