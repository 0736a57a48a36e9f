/*
 * Turns task service answers into Task, Activity, Blocker, Workflow and Heartbeat objects. Each
 * text overload parses with ParseText, which throws on bad JSON, and hands the root to the value
 * overload; the array forms go through ReadItems, which walks an "items" array. A value that is
 * not an object yields a default record, an absent member keeps the record's default, and a member
 * of the wrong kind throws std::runtime_error. A task in any state but enqueued or completed comes
 * back as an AssignedTask bound to the parser's service and carrying its blockers.
 */
#include "tasks/ResponseParser.h"

#include <limits>
#include <stdexcept>

#include "common/JsonHelpers.h"
#include "common/TimeFormats.h"
#include "logger/Log.h"
#include "tasks/ExecutionResult.h"
#include "tasks/Service.h"

namespace Zembrix::Kzp::Tmgr {
namespace {

constexpr const char* kChannel = "TMSProxy";

// Returns nullptr only when the member is absent; a member set to null comes back as a null value.
const rapidjson::Value* Find(const rapidjson::Value& object, const char* name) {
    const auto member = object.FindMember(name);
    return member == object.MemberEnd() ? nullptr : &member->value;
}

// The message carries rapidjson's parse error code as a number.
rapidjson::Document ParseText(const std::string& text) {
    rapidjson::Document document;
    json::Parse(document, text);
    if (document.HasParseError()) {
        throw std::runtime_error("Invalid json: " + std::to_string(static_cast<int>(document.GetParseError())));
    }
    return document;
}

// Absent reads as 0.
std::int64_t Integer(const rapidjson::Value& object, const char* name) {
    // A member that is present but not a 64-bit integer throws, so "5", 5.5 and null all fail.
    const auto* value = Find(object, name);
    if (value == nullptr) {
        return 0;
    }
    if (!value->IsInt64()) {
        throw std::runtime_error(std::string("Can not parse ") + name + ": Int64expected");
    }
    return value->GetInt64();
}

// Keeps the low 16 bits: 70000 reads as 4464 and -1 as 65535.
std::uint16_t Low16(const rapidjson::Value& object, const char* name) {
    return static_cast<std::uint16_t>(Integer(object, name));
}

// Only the literal true counts; "true", 1 and an absent member all read as false.
bool TrueTest(const rapidjson::Value& object, const char* name) {
    const auto* value = Find(object, name);
    return value != nullptr && value->IsTrue();
}

// Taken only when a non-negative integer not above 4294967295.
bool Uint32Test(const rapidjson::Value& object, const char* name, std::uint32_t& out) {
    // On false, out is left as it was.
    const auto* value = Find(object, name);
    if (value == nullptr || !value->IsUint()) {
        return false;
    }
    out = value->GetUint();
    return true;
}

// A name outside the table, null, and any value that is no string give 255.
template <class Enum>
Enum NameOf(const rapidjson::Value* value, Enum (*lookup)(const char*)) {
    if (value == nullptr || !value->IsString()) {
        return static_cast<Enum>(kUnknownEnumValue);
    }
    // lookup gets the NUL-terminated text, so a name with an embedded NUL is read only up to that
    // NUL.
    return lookup(value->GetString());
}

template <class Record>
void ReadProgress(const rapidjson::Value& object, Record& record) {
    // No progress member leaves the record's progress as it was. A missing current or total reads
    // as 0, and both are set in one call.
    const auto* progress = Find(object, "progress");
    if (progress == nullptr) {
        return;
    }
    if (!progress->IsObject()) {
        throw std::runtime_error("Can not parse progress: object expected");
    }
    record.SetProgressValues(Low16(*progress, "current"), Low16(*progress, "total"));
}

template <class Triple>
std::shared_ptr<Triple> ReadTriple(const rapidjson::Value& object, const char* name) {
    // Absent or non-object gives nullptr, and callers then keep what the record already has. Each
    // of id, type and name is read only when present.
    const auto* value = Find(object, name);
    if (value == nullptr || !value->IsObject()) {
        return nullptr;
    }
    auto triple = std::make_shared<Triple>();
    for (auto [member, field] : {std::pair{"id", &triple->id}, {"type", &triple->type}, {"name", &triple->name}}) {
        if (Find(*value, member) != nullptr) {
            *field = json::ParseString(*value, member);
        }
    }
    return triple;
}

template <class Record, class Reader>
std::vector<std::unique_ptr<Record>> ReadItems(const std::string& text, Reader reader) {
    std::vector<std::unique_ptr<Record>> records;
    // Empty text, an empty array, an object without items, and items set to null all give no
    // records. An object whose items is an array gives one record per element. Every other shape
    // throws, a non-empty top-level array included.
    if (text.empty()) {
        return records;
    }
    const auto document = ParseText(text);
    if (document.IsArray() && document.Empty()) {
        return records;
    }
    if (!document.IsObject()) {
        throw std::runtime_error("Unexpected answer: object expected");
    }
    const auto* items = Find(document, "items");
    if (items == nullptr || items->IsNull()) {
        return records;
    }
    if (!items->IsArray()) {
        throw std::runtime_error("Can not parse items: array expected");
    }
    records.reserve(items->Size());
    for (const auto& element : items->GetArray()) {
        records.push_back(reader(element));
    }
    return records;
}

}  // namespace

// A null service gives a null pointer, so records parsed without a service hold none.
std::shared_ptr<const Service> GetPtrToService(const Service* service) {
    return service ? service->GetPtr() : nullptr;
}

std::unique_ptr<Task> ResponseParser::ParseTaskJSON(const std::string& text) const {
    return ParseTaskJSON(ParseText(text));
}

std::unique_ptr<Task> ResponseParser::ParseTaskJSON(const rapidjson::Value& value) const {
    auto task = std::make_unique<Task>();
    // A non-object yields a plain Task with its defaults, never an AssignedTask.
    if (!value.IsObject()) {
        return task;
    }
    task->SetId(Integer(value, "id"));
    task->SetUUID(json::ParseString(value, "uuid"));
    task->SetType(json::ParseString(value, "type"));
    task->SetQueue(json::ParseString(value, "queue"));
    // An answer without the member is not cancellable.
    task->SetCancellable(TrueTest(value, "cancellable"));
    // An absent state reads as the unknown value, while an absent priority keeps the task's
    // default.
    task->SetState(NameOf(Find(value, "state"), StateFromName));
    if (const auto* priority = Find(value, "priority")) {
        task->SetPriority(NameOf(priority, PriorityFromName));
    }
    ReadProgress(value, *task);
    const auto* argument = Find(value, "argument");
    // The argument is always replaced: an absent one gives empty text, anything else its compact
    // JSON, so a string argument keeps its quotes.
    task->SetArgument(std::make_shared<Task::Arguments>(argument ? ToCompactJson(*argument) : std::string()));
    if (auto resource = ReadTriple<Resource>(value, "resource")) {
        task->SetResource(std::move(resource));
    }
    if (auto policy = ReadTriple<Policy>(value, "policy")) {
        task->SetPolicy(std::move(policy));
    }
    const auto* context = Find(value, "context");
    if (context != nullptr && context->IsObject()) {
        task->SetContext(ToCompactJson(*context));
    }
    // A "Scheduled" run mode wins over startedByUser and stores the schedule marker; any other run
    // mode falls back to startedByUser.
    const rapidjson::Value* runMode = (context != nullptr && context->IsObject()) ? Find(*context, "runMode") : nullptr;
    if (runMode != nullptr && runMode->IsString() && std::string(runMode->GetString()) == "Scheduled") {
        task->SetStartedByUser(STARTED_BY_SCHEDULE);
    } else if (const auto* user = Find(value, "startedByUser"); user != nullptr && user->IsString()) {
        task->SetStartedByUser(std::string(user->GetString(), user->GetStringLength()));
    }
    // An empty startedAt is skipped, and one that fails to convert is stored as 0 rather than
    // failing the whole answer.
    if (const auto* startedAt = Find(value, "startedAt");
        startedAt != nullptr && startedAt->IsString() && startedAt->GetStringLength() > 0) {
        try {
            task->SetStartedAtNanoSec(Time::TimeISO8601UTCToUnixNano(startedAt->GetString()));
        } catch (const std::exception&) {
            task->SetStartedAtNanoSec(0);
        }
    }
    if (std::uint32_t count = 0; Uint32Test(value, "assignCount", count)) {
        task->SetAssignCount(static_cast<std::int32_t>(count));
    }
    if (std::uint32_t count = 0; Uint32Test(value, "maxAssignCount", count)) {
        // sustainable is not read from the answer, so the requeue settings keep the flag the task
        // already has.
        task->SetRequeueSettings({task->IsSustainable(), static_cast<std::int32_t>(count)});
    }
    // Read before the state check, so both plain and assigned tasks carry the result.
    ParseExecutionResult(value, *task);

    const State state = task->GetState();
    // Every other state, the unknown value included, returns an AssignedTask built from this Task
    // and bound to the service.
    if (state == State::enqueued || state == State::completed) {
        return task;
    }
    auto assigned = std::make_unique<AssignedTask>(std::move(*task), GetPtrToService(service_));
    if (state == State::started) {
        assigned->MarkStarted();
    }
    // Blockers are read only for assigned tasks, and a present member that is not an array throws.
    if (const auto* blockers = Find(value, "blockers")) {
        if (!blockers->IsArray()) {
            throw std::runtime_error("Can not parse blockers: array expected");
        }
        for (const auto& element : blockers->GetArray()) {
            // Read as a blocker it would have no id and no uuid, which makes
            // the collection post it to the service as a new one.
            if (!element.IsObject()) {
                KZP_LOG(kChannel, warning) << "Skipped a blocker of task " << assigned->GetId()
                                           << " that is not an object";
                continue;
            }
            assigned->Blockers().AddBlocker(std::move(*ParseBlockerJSON(element)));
        }
    }
    return assigned;
}

std::vector<std::unique_ptr<Task>> ResponseParser::ParseTaskArrayJSON(const std::string& text) const {
    return ReadItems<Task>(text, [this](const rapidjson::Value& element) { return ParseTaskJSON(element); });
}

std::unique_ptr<Activity> ResponseParser::ParseActivityJSON(const std::string& text) const {
    return ParseActivityJSON(ParseText(text));
}

std::unique_ptr<Activity> ResponseParser::ParseActivityJSON(const rapidjson::Value& value) const {
    // The activity holds the service pointer even when the value is not an object.
    auto activity = std::make_unique<Activity>(GetPtrToService(service_));
    if (!value.IsObject()) {
        return activity;
    }
    activity->SetId(Integer(value, "id"));
    activity->SetUUID(json::ParseString(value, "uuid"));
    activity->SetType(json::ParseString(value, "type"));
    // Unlike tasks, an absent state leaves the activity's default; the started state also marks
    // the activity started.
    if (const auto* state = Find(value, "state")) {
        activity->SetState(NameOf(state, StateFromName));
        if (activity->GetState() == State::started) {
            activity->MarkStarted();
        }
    }
    ReadProgress(value, *activity);
    if (const auto* context = Find(value, "context"); context != nullptr && context->IsObject()) {
        activity->SetContext(ToCompactJson(*context));
    }
    ParseExecutionResult(value, *activity);
    return activity;
}

std::vector<std::unique_ptr<Activity>> ResponseParser::ParseActivityArrayJSON(const std::string& text) const {
    return ReadItems<Activity>(text, [this](const rapidjson::Value& element) { return ParseActivityJSON(element); });
}

std::unique_ptr<Blocker> ResponseParser::ParseBlockerJSON(const std::string& text) const {
    return ParseBlockerJSON(ParseText(text));
}

std::unique_ptr<Blocker> ResponseParser::ParseBlockerJSON(const rapidjson::Value& value) const {
    auto blocker = std::make_unique<Blocker>();
    if (!value.IsObject()) {
        return blocker;
    }
    blocker->SetId(Integer(value, "id"));
    blocker->SetUUID(json::ParseString(value, "uuid"));
    blocker->SetTaskId(Integer(value, "taskId"));
    // activityId and issue are set only when present, so absent ones keep the Blocker's defaults;
    // a present activityId must still be an integer.
    if (Find(value, "activityId") != nullptr) {
        blocker->SetActivityId(Integer(value, "activityId"));
    }
    if (Find(value, "issue") != nullptr) {
        blocker->SetIssue(json::ParseString(value, "issue"));
    }
    // The solution is kept as compact JSON whatever its kind, so a string solution keeps its
    // quotes.
    if (const auto* solution = Find(value, "solution")) {
        blocker->SetSolution(ToCompactJson(*solution));
    }
    return blocker;
}

std::unique_ptr<Workflow> ResponseParser::ParseWorkflowJSON(const std::string& text) const {
    return ParseWorkflowJSON(ParseText(text));
}

std::unique_ptr<Workflow> ResponseParser::ParseWorkflowJSON(const rapidjson::Value& value) const {
    auto workflow = std::make_unique<Workflow>();
    if (!value.IsObject()) {
        return workflow;
    }
    workflow->SetId(Integer(value, "id"));
    workflow->SetUUID(json::ParseString(value, "uuid"));
    workflow->SetType(json::ParseString(value, "type"));
    if (const auto* state = Find(value, "state")) {
        workflow->SetState(NameOf(state, StateFromName));
    }
    ReadProgress(value, *workflow);
    ParseExecutionResult(value, *workflow);
    return workflow;
}

std::vector<std::unique_ptr<Workflow>> ResponseParser::ParseWorkflowArrayJSON(const std::string& text) const {
    return ReadItems<Workflow>(text, [this](const rapidjson::Value& element) { return ParseWorkflowJSON(element); });
}

// Unlike the other parsers, a heartbeat answer that is not an object throws. taskId, notFound and
// conflict are not set here.
Heartbeat ResponseParser::ParseHeartbeatJSON(const std::string& text) const {
    const auto document = ParseText(text);
    if (!document.IsObject()) {
        throw std::runtime_error("Unexpected heartbeat answer: object expected");
    }
    Heartbeat heartbeat;
    heartbeat.mustCancel = TrueTest(document, "mustCancel");
    if (const auto* resolved = Find(document, "resolvedBlockers")) {
        if (!resolved->IsArray()) {
            throw std::runtime_error("Can not parse resolvedBlockers: array expected");
        }
        for (const auto& element : resolved->GetArray()) {
            // Each entry is marked resolved, even one that was not an object and so parsed as a
            // default Blocker.
            std::shared_ptr<Blocker> blocker = ParseBlockerJSON(element);
            blocker->SetResolved(true);
            heartbeat.resolvedBlockers.push_back(std::move(blocker));
        }
    }
    return heartbeat;
}

// No result member leaves the record's current result in place; a present one goes through
// ParseExecutionResultJSON.
void ResponseParser::ParseExecutionResult(const rapidjson::Value& value, TaskBase& record) const {
    if (const auto* result = Find(value, "result")) {
        record.SetExecutionResult(std::make_shared<ExecutionResult>(ParseExecutionResultJSON(*result)));
    }
}

// Reads the result of a workflow in the same way.
void ResponseParser::ParseExecutionResult(const rapidjson::Value& value, Workflow& record) const {
    if (const auto* result = Find(value, "result")) {
        record.SetExecutionResult(std::make_shared<ExecutionResult>(ParseExecutionResultJSON(*result)));
    }
}

}  // namespace Zembrix::Kzp::Tmgr
