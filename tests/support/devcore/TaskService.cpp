/*
 * Plays the backend's task service for tests, answering the agent's HTTP calls and the tests'
 * control calls from shared in-memory records. Tasks, activities, blockers and workflows sit in
 * four maps keyed by ids drawn from one counter, nextId_, so no two records of any kind share an
 * id; sequence_ stamps enqueue and update order. Every handler parses and validates its request
 * first, so malformed input throws before any record changes. It then reads or changes the maps
 * only inside core_.Change or core_.WaitUntil, and renders the JSON answer there too. A task moves
 * from enqueued to assigned (Consume), started, and completed (TaskItem); RequeueTask puts it
 * back, and CancelTask flags it for the next heartbeats.
 */
#include "TaskService.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>

#include "DevCore.h"
#include "JsonFields.h"
#include "common/Json.h"
#include "common/TimeFormats.h"

// The control calls of the task service (JSON bodies and answers):
//   GET  /control/tasks           tasks, activities, blockers and workflows
//   POST /control/tasks/enqueue   {"queue", "type", "argument": <any JSON>, "uuid", "cancellable",
//                                  "maxAssignCount", "priority", "startedByUser"} -> {"id", "uuid"}
//   POST /control/tasks/cancel    {"id"}: the next heartbeats answer "mustCancel": true
//   POST /control/tasks/requeue   {"id"}: back to its queue, no executor
//   POST /control/tasks/remove    {"id"}: forgotten (its heartbeats answer 404)
//   POST /control/tasks/resolve   {"blockerId", "solution": <any JSON>}
// Unknown ids answer 404. Fixed statuses per endpoint: /control/answer.

namespace Zembrix::Kzp::Test {

namespace {

using Id = TaskService::Id;
using namespace DevCoreJson;

// `json` is always text this service wrote or re-wrote itself.
void PutRaw(Writer& w, const char* key, const std::string& json) {
    // The text is inserted as it stands, without being parsed, so it has to be one complete JSON
    // value; this is why callers skip optional fields whose text is empty instead of passing them
    // here.
    w.Key(key);
    w.RawValue(json.data(), json.size(), rapidjson::kObjectType);
}

// The total comes from the record's progressTotal, which defaults to 100. The current value comes
// from the view's progress, which the PUT ".../progress" calls set.
void PutProgress(Writer& w, std::uint32_t total, std::uint32_t current) {
    w.Key("progress");
    w.StartObject();
    Put(w, "total", total);
    Put(w, "current", current);
    w.EndObject();
}

// The compact form of a JSON text; nullopt when the text is no JSON.
std::optional<std::string> CompactText(const std::string& text) {
    rapidjson::Document document;
    // With the stop-when-done flag, parsing ends after the first complete value and trailing text
    // is not checked, so "{} tail" gives "{}", while "tail" alone is a parse error and gives
    // nullopt.
    document.Parse<rapidjson::kParseStopWhenDoneFlag>(text.data(), text.size());
    if (document.HasParseError()) {
        return std::nullopt;
    }
    return Compact(document);
}

// The compact text of an object member; empty when absent.
std::string ObjectText(const rapidjson::Value& object, const char* name) {
    const auto* value = Member(object, name);
    if (value == nullptr) {
        return {};
    }
    // A member that is present but not an object, such as "policy": 5, throws rather than being
    // dropped; only an absent member yields the empty string.
    if (!value->IsObject()) {
        throw std::invalid_argument(std::string(name) + " must be an object");
    }
    return Compact(*value);
}

// The member is optional at both levels: with no "progress", or a "progress" without "total", the
// result is 100. A total of 70000 does not fit 16 bits and throws.
std::uint16_t ProgressTotal(const rapidjson::Value& object) {
    const auto* progress = Member(object, "progress");
    if (progress == nullptr) {
        return 100;
    }
    if (!progress->IsObject()) {
        throw std::invalid_argument("progress must be an object");
    }
    const auto total = Integer(*progress, "total", 100);
    if (total < 0 || total > 0xFFFF) {
        throw std::invalid_argument("progress total must be 0..65535");
    }
    return static_cast<std::uint16_t>(total);
}

std::optional<long long> ParseNumber(const std::string& text) {
    long long value = 0;
    const auto* end = text.data() + text.size();
    // The whole text must be consumed: "12" gives 12 and "-3" gives -3, but "12s", " 12", "+3" and
    // "" all give nullopt.
    const auto [ptr, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || ptr != end || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// Upper bound, in seconds, for the long-poll timeout that Consume accepts.
constexpr long long kLongestPollSeconds = 3600;

// "<n>s", as the client writes durations.
long long Seconds(const std::string& text) {
    // An empty or absent timeout means zero seconds. "30s" gives 30, while "30", "-1s", "1.5s" and
    // "3601s" all throw.
    if (text.empty()) {
        return 0;
    }
    const auto value = text.back() == 's' ? ParseNumber(text.substr(0, text.size() - 1)) : std::nullopt;
    if (!value || *value < 0 || *value > kLongestPollSeconds) {
        throw std::invalid_argument("timeout must be \"<seconds>s\", at most an hour: " + text);
    }
    return *value;
}

// "<collection>/<id>[/<action>]" below the service's base; id -1 when the
// segment is not a number.
struct ItemPath {
    // Stays -1 when the segment is not a number, as in ".../tasks/abc", so the lookup in the
    // handlers finds nothing and the request is answered 404.
    Id id = -1;
    std::string action;
};

// The path has to start with the collection followed by '/', which the prefix routes from Register
// guarantee. For example, collection ".../tasks" and path ".../tasks/17/progress" give rest
// "17/progress", so the id is 17 and the action is "progress". The path ".../tasks/17" gives an
// empty action. The path ".../tasks/17/a/b" gives the action "a/b", which no handler accepts.
ItemPath SplitItem(const std::string& path, const std::string& collection) {
    const std::string rest = path.substr(collection.size() + 1);
    const auto slash = rest.find('/');
    ItemPath item;
    item.id = ParseNumber(rest.substr(0, slash)).value_or(-1);
    item.action = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    return item;
}

// The payload of PUT ".../progress" (the value) and ".../completed" (the
// result object) of a task, an activity or a workflow; empty for other calls.
struct Report {
    // Set only for PUT ".../progress", and then known to lie in 0..4294967295. WorkflowItem uses
    // its presence to tell progress from completion.
    std::optional<long long> value;
    // The compacted completion object; empty for every other call.
    std::string result;
};

// Runs before the handlers enter core_.Change. A bad value or body therefore throws before any
// lookup, even when the id names no record. For example, a completion body "[1]" compacts to
// "[1]", which does not start with '{', so it throws.
Report ParseReport(const DevCoreRequest& request, const ItemPath& item) {
    Report report;
    if (request.method == "PUT" && item.action == "progress") {
        // The progress value travels as the query parameter "value", not in the body; an absent
        // parameter is the empty string and fails the check.
        report.value = ParseNumber(request.Param("value"));
        if (!report.value || *report.value < 0 || *report.value > 0xFFFFFFFFLL) {
            throw std::invalid_argument("value must be an unsigned 32-bit number");
        }
    }
    if (request.method == "PUT" && item.action == "completed") {
        report.result = CompactText(request.body).value_or("");
        if (report.result.empty() || report.result.front() != '{') {
            throw std::invalid_argument("a completion is a JSON object");
        }
    }
    return report;
}

// A 204 answer has an empty body. Any other status carries {"error": message}, or "{}" when the
// message is empty, so Status(404, "no such task") gives {"error":"no such task"}.
DevCoreResponse Status(unsigned status, const std::string& message = {}) {
    if (status == 204) {
        return DevCoreResponse::Json({}, 204);
    }
    return DevCoreResponse::Json(message.empty() ? std::string("{}") : WriteJson([&](Writer& w) {
        w.StartObject();
        Put(w, "error", message);
        w.EndObject();
    }),
                                 status);
}

// The task states that the "state" filter of GetTasks accepts; PostActivity accepts these and also
// "none".
const char* const kStates[] = {"enqueued", "assigned", "started", "paused", "completed"};

bool IsState(const std::string& name) {
    return std::find(std::begin(kStates), std::end(kStates), name) != std::end(kStates);
}

// The only states in which the executor may send heartbeats and PUT reports for a task.
bool Running(const std::string& state) { return state == "assigned" || state == "started"; }

}  // namespace

TaskService::TaskService(DevCore& core) : core_(core) {}

// "/status" is added without the Bearer access that the route helper passes for every other path.
// Each "/<collection>/" path is registered as a prefix so that item paths with an id and an action
// reach one handler per collection. The exact "/<collection>" paths carry the list and create
// calls.
void TaskService::Register() {
    const std::string base = kBase;
    const auto route = [this](const std::string& method, const std::string& path,
                              DevCoreResponse (TaskService::*serve)(const DevCoreRequest&), bool prefix = false) {
        core_.AddRoute(
            method, path, [this, serve](const DevCoreRequest& request) { return (this->*serve)(request); },
            DevCore::Access::Bearer, prefix);
    };
    core_.AddRoute("GET", base + "/status", [](const DevCoreRequest&) { return DevCoreResponse::Json("{}"); });
    route("POST", base + "/tasks", &TaskService::PostTask);
    route("GET", base + "/tasks", &TaskService::GetTasks);
    for (const char* method : {"GET", "PUT", "DELETE"}) {
        route(method, base + "/tasks/", &TaskService::TaskItem, true);
    }
    route("POST", base + "/consumers", &TaskService::Consume);
    route("POST", base + "/heartbeats", &TaskService::Heartbeat);
    route("POST", base + "/activities", &TaskService::PostActivity);
    route("GET", base + "/activities", &TaskService::GetActivities);
    for (const char* method : {"GET", "PUT"}) {
        route(method, base + "/activities/", &TaskService::ActivityItem, true);
    }
    route("POST", base + "/blockers", &TaskService::PostBlocker);
    for (const char* method : {"PUT", "DELETE"}) {
        route(method, base + "/blockers/", &TaskService::BlockerItem, true);
    }
    route("POST", base + "/workflows", &TaskService::PostWorkflow);
    route("GET", base + "/workflows", &TaskService::GetWorkflows);
    for (const char* method : {"GET", "PUT"}) {
        route(method, base + "/workflows/", &TaskService::WorkflowItem, true);
    }
}

// One counter serves every kind, padded to 12 digits; for example, kind "task" with counter 7
// gives "devcore-task-000000000007". Each caller in this file calls it inside core_.Change and
// only when the request gave no uuid.
std::string TaskService::NewUuid(const char* kind) {
    char text[64];
    std::snprintf(text, sizeof text, "devcore-%s-%012llu", kind, static_cast<unsigned long long>(nextUuid_++));
    return text;
}

// updatedAt and enqueuedAt come from the same counter, so GetTasks can order by either one on a
// single scale.
void TaskService::Touch(TaskRecord& task) { task.updatedAt = ++sequence_; }

// --- answers ---

std::string TaskService::BlockerJson(const BlockerView& blocker) const {
    return WriteJson([&](Writer& w) {
        w.StartObject();
        Put(w, "id", blocker.id);
        Put(w, "uuid", blocker.uuid);
        Put(w, "taskId", blocker.taskId);
        // An activityId of -1 means the blocker names no activity, and the key is left out of the
        // answer.
        if (blocker.activityId != -1) {
            Put(w, "activityId", blocker.activityId);
        }
        Put(w, "issue", blocker.issue);
        PutBool(w, "resolved", blocker.resolved);
        // A solution exists only after ResolveBlocker, so an unresolved blocker has no "solution"
        // key at all.
        if (blocker.resolved) {
            PutRaw(w, "solution", blocker.solution);
        }
        w.EndObject();
    });
}

// Walks blockers_ to embed the task's blockers that are not deleted, both resolved and unresolved.
// Optional fields are written only when set. Every caller in this file calls it inside
// core_.Change or core_.WaitUntil.
std::string TaskService::TaskJson(const TaskRecord& task) const {
    const TaskView& v = task.view;
    return WriteJson([&](Writer& w) {
        w.StartObject();
        Put(w, "id", v.id);
        Put(w, "uuid", v.uuid);
        Put(w, "type", v.type);
        Put(w, "queue", v.queue);
        Put(w, "state", v.state);
        Put(w, "priority", task.priority);
        PutBool(w, "cancellable", v.cancellable);
        PutProgress(w, task.progressTotal, v.progress);
        if (!v.argument.empty()) {
            PutRaw(w, "argument", v.argument);
        }
        Put(w, "assignCount", v.assignCount);
        Put(w, "maxAssignCount", v.maxAssignCount);
        if (!v.executorId.empty()) {
            Put(w, "executorId", v.executorId);
        }
        if (!task.affinityAgentId.empty()) {
            w.Key("affinity");
            w.StartObject();
            Put(w, "agentId", task.affinityAgentId);
            w.EndObject();
        }
        // Tasks posted without a workflow get -1, so they carry no "workflowId" key; 0 is left out
        // as well.
        if (task.workflowId > 0) {
            Put(w, "workflowId", task.workflowId);
        }
        if (!task.startedAt.empty()) {
            Put(w, "startedAt", task.startedAt);
        }
        if (!task.startedByUser.empty()) {
            Put(w, "startedByUser", task.startedByUser);
        }
        PutRaw(w, "context", task.context);
        if (!task.policy.empty()) {
            PutRaw(w, "policy", task.policy);
        }
        if (!task.resource.empty()) {
            PutRaw(w, "resource", task.resource);
        }
        w.Key("blockers");
        w.StartArray();
        for (const auto& [id, blocker] : blockers_) {
            if (blocker.taskId == v.id && !blocker.deleted) {
                const std::string text = BlockerJson(blocker);
                w.RawValue(text.data(), text.size(), rapidjson::kObjectType);
            }
        }
        w.EndArray();
        if (!v.result.empty()) {
            PutRaw(w, "result", v.result);
        }
        w.EndObject();
    });
}

std::string TaskService::ActivityJson(const ActivityRecord& activity) const {
    const ActivityView& v = activity.view;
    return WriteJson([&](Writer& w) {
        w.StartObject();
        Put(w, "id", v.id);
        Put(w, "uuid", v.uuid);
        Put(w, "type", v.type);
        Put(w, "taskId", v.taskId);
        Put(w, "state", v.state);
        PutProgress(w, activity.progressTotal, v.progress);
        if (!activity.context.empty()) {
            PutRaw(w, "context", activity.context);
        }
        if (!v.result.empty()) {
            PutRaw(w, "result", v.result);
        }
        w.EndObject();
    });
}

std::string TaskService::WorkflowJson(const WorkflowRecord& workflow) const {
    const WorkflowView& v = workflow.view;
    return WriteJson([&](Writer& w) {
        w.StartObject();
        Put(w, "id", v.id);
        Put(w, "uuid", v.uuid);
        Put(w, "type", v.type);
        Put(w, "state", v.state);
        PutProgress(w, workflow.progressTotal, v.progress);
        if (!v.result.empty()) {
            PutRaw(w, "result", v.result);
        }
        w.EndObject();
    });
}

namespace {

// Joins JSON objects that were already rendered; an empty list gives {"items":[]}.
std::string Items(const std::vector<std::string>& items) {
    std::string text = "{\"items\":[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        text += (i == 0 ? "" : ",") + items[i];
    }
    return text + "]}";
}

}  // namespace

// --- tasks ---

DevCoreResponse TaskService::PostTask(const DevCoreRequest& request) {
    // All fields are read and checked here, outside the lock. The id, the generated uuid, the
    // state and the sequence stamps are set only inside core_.Change.
    const auto body = ParseObjectBody(request.body);
    TaskRecord task;
    task.view.type = String(body, "type");
    task.view.queue = String(body, "queue");
    if (task.view.type.empty() || task.view.queue.empty()) {
        throw std::invalid_argument("a task needs a type and a queue");
    }
    task.priority = String(body, "priority", "normal");
    task.view.cancellable = Bool(body, "cancellable", false);
    // 0 means no limit on assignments; Consume skips the count check in that case.
    const auto maxAssignCount = Integer(body, "maxAssignCount", 0);
    if (maxAssignCount < 0 || maxAssignCount > 0xFFFFFFFFLL) {
        throw std::invalid_argument("maxAssignCount must be an unsigned 32-bit number");
    }
    task.view.maxAssignCount = static_cast<std::uint32_t>(maxAssignCount);
    task.view.uuid = String(body, "uuid");
    task.workflowId = Integer(body, "workflowId", -1);
    task.progressTotal = ProgressTotal(body);
    if (const auto* argument = Member(body, "argument")) {
        task.view.argument = Compact(*argument);
    }
    // An "affinity" that is not an object is ignored silently, unlike "policy", "resource" and
    // "context", which throw through ObjectText.
    if (const auto* affinity = Member(body, "affinity"); affinity != nullptr && affinity->IsObject()) {
        task.affinityAgentId = String(*affinity, "agentId");
    }
    task.policy = ObjectText(body, "policy");
    task.resource = ObjectText(body, "resource");
    // By this point ObjectText has already thrown for a "resource" that is not an object, so the
    // member read here is known to be an object.
    if (const auto* resource = Member(body, "resource")) {
        task.resourceId = String(*resource, "id");
    }
    task.startedByUser = String(body, "startedByUser");
    const std::string context = ObjectText(body, "context");
    // When no context is posted, "{}" is stored, so TaskJson can write "context" as raw JSON
    // without an emptiness check.
    task.context = context.empty() ? "{}" : context;
    task.view.shard = request.Header("X-Shard-Space");
    // The flag is true only for the exact header value "external"; an absent header or any other
    // value leaves it false.
    task.view.external = request.Header("X-Proxy-ForceRoute") == "external";
    task.view.postedBody = request.body;

    std::string answer;
    core_.Change([&] {
        task.view.id = nextId_++;
        if (task.view.uuid.empty()) {
            task.view.uuid = NewUuid("task");
        }
        task.view.state = "enqueued";
        task.enqueuedAt = ++sequence_;
        Touch(task);
        // The id is copied before the record is moved into the map. The answer is then rendered
        // from the stored entry, because the local record is moved from.
        const Id id = task.view.id;
        answer = TaskJson(tasks_.emplace(id, std::move(task)).first->second);
    });
    return DevCoreResponse::Json(answer, 201);
}

// Each filter parameter that is empty or absent is ignored; the rest must all match. The "state",
// "limit" and "order" parameters are validated before the lock is taken.
DevCoreResponse TaskService::GetTasks(const DevCoreRequest& request) {
    const std::string state = request.Param("state");
    const std::string queue = request.Param("queue");
    const std::string executorId = request.Param("executorId");
    const std::string resourceId = request.Param("resourceId");
    const std::string workflowId = request.Param("workflowId");
    const std::string order = request.Param("order");
    const std::string limitText = request.Param("limit");
    if (!state.empty() && !IsState(state)) {
        throw std::invalid_argument("unknown state " + state);
    }
    std::optional<long long> limit;
    if (!limitText.empty()) {
        limit = ParseNumber(limitText);
        // "0" is accepted and gives an empty list, since the list is cut to the limit after
        // filtering and sorting.
        if (!limit || *limit < 0) {
            throw std::invalid_argument("limit must be a number");
        }
    }
    if (!order.empty() && order != "asc(updatedAt)" && order != "desc(updatedAt)" && order != "asc(enqueuedAt)" &&
        order != "desc(enqueuedAt)") {
        throw std::invalid_argument("unknown order " + order);
    }
    std::vector<std::string> items;
    core_.Change([&] {
        std::vector<const TaskRecord*> found;
        for (const auto& [id, task] : tasks_) {
            const TaskView& v = task.view;
            // A task still in its queue belongs to the agent of its affinity
            // (any agent without one) and to the resource it names (any without one).
            const std::string& owner = v.executorId.empty() ? task.affinityAgentId : v.executorId;
            if ((!state.empty() && v.state != state) || (!queue.empty() && v.queue != queue) ||
                (!executorId.empty() && !owner.empty() && owner != executorId) ||
                (!resourceId.empty() && !task.resourceId.empty() && task.resourceId != resourceId) ||
                (!workflowId.empty() && std::to_string(task.workflowId) != workflowId)) {
                continue;
            }
            found.push_back(&task);
        }
        if (!order.empty()) {
            const bool ascending = order.rfind("asc(", 0) == 0;
            const bool byUpdate = order.find("updatedAt") != std::string::npos;
            // The sort is stable, so tasks with equal keys keep the order in which tasks_ yields
            // them. Only the four orders checked above can reach this point, so the prefix and the
            // key name decide the direction and the field.
            std::stable_sort(found.begin(), found.end(), [&](const TaskRecord* a, const TaskRecord* b) {
                const auto ka = byUpdate ? a->updatedAt : a->enqueuedAt;
                const auto kb = byUpdate ? b->updatedAt : b->enqueuedAt;
                return ascending ? ka < kb : ka > kb;
            });
        }
        if (limit && found.size() > static_cast<std::size_t>(*limit)) {
            found.resize(static_cast<std::size_t>(*limit));
        }
        for (const auto* task : found) {
            items.push_back(TaskJson(*task));
        }
    });
    return DevCoreResponse::Json(Items(items));
}

// Checks run in this order: an unknown id gives 404; then GET or DELETE with no action; then any
// other method or action gives 404 "no such endpoint"; then the executor check gives 409. Only
// after all of these does the change apply.
DevCoreResponse TaskService::TaskItem(const DevCoreRequest& request) {
    const ItemPath item = SplitItem(request.path, std::string(kBase) + "/tasks");
    // The agent id is read outside the lock and compared with the task's executor below.
    const std::string agent = core_.AgentId();
    const Report report = ParseReport(request, item);
    const std::optional<long long>& value = report.value;
    const std::string& result = report.result;
    DevCoreResponse response = Status(404, "no such task");
    core_.Change([&] {
        const auto found = tasks_.find(item.id);
        if (found == tasks_.end()) {
            return;
        }
        TaskRecord& task = found->second;
        TaskView& v = task.view;
        if (request.method == "GET" && item.action.empty()) {
            response = DevCoreResponse::Json(TaskJson(task));
            return;
        }
        if (request.method == "DELETE" && item.action.empty()) {
            // Only the task entry is erased; activities and blockers that name this task stay in
            // their maps.
            tasks_.erase(found);
            response = Status(204);
            return;
        }
        if (request.method != "PUT" || (item.action != "started" && item.action != "progress" &&
                                        item.action != "completed")) {
            response = Status(404, "no such endpoint");
            return;
        }
        // Only the agent that Consume assigned may report, and only while the task is assigned or
        // started. For example, a second "completed" on a completed task gets 409 until
        // RequeueTask and a new Consume assign it again.
        if (!Running(v.state) || v.executorId != agent) {
            response = Status(409, "task " + std::to_string(v.id) + " is " + v.state + " and not assigned to " + agent);
            return;
        }
        if (item.action == "started") {
            v.state = "started";
            // The state may be started again from "started"; each time, startedAt is reset to the
            // current wall-clock time.
            task.startedAt = Time::ToRFC3339String(std::chrono::system_clock::now());
        } else if (item.action == "progress") {
            // ParseReport has already checked that a PUT progress carries a value in the 32-bit
            // range, so the cast keeps the value as it is.
            v.progress = static_cast<std::uint32_t>(*value);
        } else {
            v.state = "completed";
            v.result = result;
            // Counts completions over the task's life, so a task that is requeued and completed
            // again reaches 2.
            ++v.completions;
        }
        Touch(task);
        response = Status(204);
    });
    return response;
}

// Long-polls for tasks in the named queues. Without "queues", no task matches and the call waits
// out the timeout, then answers 204. A qos of 0 takes nothing, with the same result.
DevCoreResponse TaskService::Consume(const DevCoreRequest& request) {
    const auto body = ParseObjectBody(request.body);
    std::vector<std::string> queues;
    if (const auto* list = Member(body, "queues")) {
        if (!list->IsArray()) {
            throw std::invalid_argument("queues must be an array");
        }
        for (const auto& queue : list->GetArray()) {
            if (!queue.IsString()) {
                throw std::invalid_argument("a queue name must be a string");
            }
            queues.emplace_back(queue.GetString(), queue.GetStringLength());
        }
    }
    const auto qos = Integer(body, "qos", 1);
    if (qos < 0) {
        throw std::invalid_argument("qos must not be negative");
    }
    const auto timeout = std::chrono::seconds(Seconds(String(body, "timeout")));
    const std::string agent = core_.AgentId();

    std::vector<std::string> taken;
    // Runs as the WaitUntil predicate and may be called again after it has already taken tasks.
    // The early return keeps a later call from assigning more tasks than qos in one request.
    const auto take = [&] {
        if (!taken.empty()) {
            return true;
        }
        for (auto& [id, task] : tasks_) {
            if (taken.size() >= static_cast<std::size_t>(qos)) {
                break;
            }
            TaskView& v = task.view;
            if (v.state != "enqueued" || std::find(queues.begin(), queues.end(), v.queue) == queues.end() ||
                (!task.affinityAgentId.empty() && task.affinityAgentId != agent) ||
                (v.maxAssignCount != 0 && v.assignCount >= v.maxAssignCount)) {
                continue;
            }
            v.state = "assigned";
            v.executorId = agent;
            ++v.assignCount;
            // Assigning a task again clears any cancel flag left from an earlier assignment.
            v.mustCancel = false;
            Touch(task);
            taken.push_back(TaskJson(task));
        }
        return !taken.empty();
    };
    core_.WaitUntil(take, timeout);
    if (taken.empty()) {
        return Status(204);
    }
    // The assignment was made inside WaitUntil. This empty change wakes waiters such as
    // WaitForTaskState(id, "assigned") that are waiting for it.
    core_.Change([] {});  // wakes those who wait for the assignment
    return DevCoreResponse::Json(Items(taken));
}

DevCoreResponse TaskService::Heartbeat(const DevCoreRequest& request) {
    const auto body = ParseObjectBody(request.body);
    // A body without "taskId" gives -1, so the lookup fails and the answer is 404.
    const Id taskId = Integer(body, "taskId", -1);
    const std::string agent = core_.AgentId();
    DevCoreResponse response = Status(404, "no such task");
    core_.Change([&] {
        const auto found = tasks_.find(taskId);
        if (found == tasks_.end()) {
            return;
        }
        TaskView& v = found->second.view;
        if (!Running(v.state) || v.executorId != agent) {
            response = Status(409, "task " + std::to_string(v.id) + " is " + v.state + " and not assigned to " + agent);
            return;
        }
        // Counted per task and reported by StateJson under "heartbeats".
        ++v.heartbeats;
        response = DevCoreResponse::Json(WriteJson([&](Writer& w) {
            w.StartObject();
            PutBool(w, "mustCancel", v.mustCancel);
            w.Key("resolvedBlockers");
            w.StartArray();
            // Resolved blockers are never cleared by a heartbeat, so each later heartbeat repeats
            // them until the blocker is deleted.
            for (const auto& [id, blocker] : blockers_) {
                if (blocker.taskId == taskId && blocker.resolved && !blocker.deleted) {
                    const std::string text = BlockerJson(blocker);
                    w.RawValue(text.data(), text.size(), rapidjson::kObjectType);
                }
            }
            w.EndArray();
            w.EndObject();
        }));
    });
    return response;
}

// --- activities ---

DevCoreResponse TaskService::PostActivity(const DevCoreRequest& request) {
    const auto body = ParseObjectBody(request.body);
    ActivityRecord activity;
    activity.view.type = String(body, "type");
    if (activity.view.type.empty()) {
        throw std::invalid_argument("an activity needs a type");
    }
    // The task id is read from the body key "taskid". An unknown or absent id makes the answer 404
    // below, and no activity is kept.
    activity.view.taskId = Integer(body, "taskid", -1);
    activity.view.uuid = String(body, "uuid");
    activity.view.state = String(body, "state", "enqueued");
    // "none" is accepted for activities in addition to the task states.
    if (!IsState(activity.view.state) && activity.view.state != "none") {
        throw std::invalid_argument("unknown state " + activity.view.state);
    }
    activity.progressTotal = ProgressTotal(body);
    activity.context = ObjectText(body, "context");
    activity.view.postedBody = request.body;
    DevCoreResponse response = Status(404, "no such task");
    // PostActivity does not check which agent executes the task; any known task accepts
    // activities.
    core_.Change([&] {
        if (tasks_.count(activity.view.taskId) == 0) {
            return;
        }
        activity.view.id = nextId_++;
        if (activity.view.uuid.empty()) {
            activity.view.uuid = NewUuid("activity");
        }
        const Id id = activity.view.id;
        response = DevCoreResponse::Json(ActivityJson(activities_.emplace(id, std::move(activity)).first->second), 201);
    });
    return response;
}

DevCoreResponse TaskService::GetActivities(const DevCoreRequest& request) {
    const auto taskId = ParseNumber(request.Param("taskId"));
    if (!taskId) {
        throw std::invalid_argument("taskId must be a number");
    }
    DevCoreResponse response = Status(404, "no such task");
    core_.Change([&] {
        if (tasks_.count(*taskId) == 0) {
            return;
        }
        std::vector<std::string> items;
        for (const auto& [id, activity] : activities_) {
            if (activity.view.taskId == *taskId) {
                items.push_back(ActivityJson(activity));
            }
        }
        response = DevCoreResponse::Json(Items(items));
    });
    return response;
}

// Activities have no executor check and no DELETE route. A PUT is refused with 409 only once the
// activity is completed, and "started" is accepted from any other state, including "none".
DevCoreResponse TaskService::ActivityItem(const DevCoreRequest& request) {
    const ItemPath item = SplitItem(request.path, std::string(kBase) + "/activities");
    const Report report = ParseReport(request, item);
    const std::optional<long long>& value = report.value;
    const std::string& result = report.result;
    DevCoreResponse response = Status(404, "no such activity");
    core_.Change([&] {
        const auto found = activities_.find(item.id);
        if (found == activities_.end()) {
            return;
        }
        ActivityView& v = found->second.view;
        if (request.method == "GET" && item.action.empty()) {
            response = DevCoreResponse::Json(ActivityJson(found->second));
            return;
        }
        if (request.method != "PUT" || (item.action != "started" && item.action != "progress" &&
                                        item.action != "completed")) {
            response = Status(404, "no such endpoint");
            return;
        }
        if (v.state == "completed") {
            response = Status(409, "activity " + std::to_string(v.id) + " is completed");
            return;
        }
        if (item.action == "started") {
            v.state = "started";
        } else if (item.action == "progress") {
            v.progress = static_cast<std::uint32_t>(*value);
        } else {
            v.state = "completed";
            v.result = result;
        }
        response = Status(204);
    });
    return response;
}

// --- blockers ---

DevCoreResponse TaskService::PostBlocker(const DevCoreRequest& request) {
    const auto body = ParseObjectBody(request.body);
    BlockerView blocker;
    blocker.taskId = Integer(body, "taskid", -1);
    blocker.issue = String(body, "issue");
    blocker.uuid = String(body, "uuid");
    blocker.activityId = Integer(body, "activityId", -1);
    DevCoreResponse response = Status(404, "no such task");
    core_.Change([&] {
        if (tasks_.count(blocker.taskId) == 0) {
            return;
        }
        if (blocker.activityId != -1) {
            const auto activity = activities_.find(blocker.activityId);
            if (activity == activities_.end() || activity->second.view.taskId != blocker.taskId) {
                response = Status(404, "no such activity of the task");
                return;
            }
        }
        blocker.id = nextId_++;
        if (blocker.uuid.empty()) {
            blocker.uuid = NewUuid("blocker");
        }
        // The answer is rendered from the local blocker, then a copy is stored; both carry the
        // same id and uuid.
        response = DevCoreResponse::Json(BlockerJson(blocker), 201);
        blockers_.emplace(blocker.id, blocker);
    });
    return response;
}

// Only DELETE on ".../blockers/<id>" and PUT on ".../blockers/<id>/solution" are served. The
// solution body goes to ResolveBlocker as it is.
DevCoreResponse TaskService::BlockerItem(const DevCoreRequest& request) {
    const ItemPath item = SplitItem(request.path, std::string(kBase) + "/blockers");
    const bool remove = request.method == "DELETE" && item.action.empty();
    const bool solve = request.method == "PUT" && item.action == "solution";
    if (!remove && !solve) {
        return Status(404, "no such endpoint");
    }
    if (solve) {
        return ResolveBlocker(item.id, request.body) ? Status(204) : Status(404, "no such blocker");
    }
    DevCoreResponse response = Status(404, "no such blocker");
    core_.Change([&] {
        const auto found = blockers_.find(item.id);
        if (found != blockers_.end() && !found->second.deleted) {
            // Deletion only sets a flag. Later DELETE or solution calls answer 404, and the
            // blocker disappears from task answers, heartbeats and StateJson, but Blockers() still
            // returns it.
            found->second.deleted = true;
            response = Status(204);
        }
    });
    return response;
}

// --- workflows ---

DevCoreResponse TaskService::PostWorkflow(const DevCoreRequest& request) {
    const auto body = ParseObjectBody(request.body);
    WorkflowRecord workflow;
    workflow.view.type = String(body, "type");
    if (workflow.view.type.empty()) {
        throw std::invalid_argument("a workflow needs a type");
    }
    workflow.view.uuid = String(body, "uuid");
    // A workflow starts in "started", and WorkflowItem accepts no "started" report.
    workflow.view.state = "started";
    workflow.progressTotal = ProgressTotal(body);
    std::string answer;
    core_.Change([&] {
        workflow.view.id = nextId_++;
        if (workflow.view.uuid.empty()) {
            workflow.view.uuid = NewUuid("workflow");
        }
        const Id id = workflow.view.id;
        answer = WorkflowJson(workflows_.emplace(id, std::move(workflow)).first->second);
    });
    return DevCoreResponse::Json(answer, 201);
}

DevCoreResponse TaskService::GetWorkflows(const DevCoreRequest& request) {
    // An empty "uuid" lists every workflow; otherwise only workflows with exactly that uuid are
    // listed, possibly none.
    const std::string uuid = request.Param("uuid");
    std::vector<std::string> items;
    core_.Change([&] {
        for (const auto& [id, workflow] : workflows_) {
            if (uuid.empty() || workflow.view.uuid == uuid) {
                items.push_back(WorkflowJson(workflow));
            }
        }
    });
    return DevCoreResponse::Json(Items(items));
}

DevCoreResponse TaskService::WorkflowItem(const DevCoreRequest& request) {
    const ItemPath item = SplitItem(request.path, std::string(kBase) + "/workflows");
    const Report report = ParseReport(request, item);
    const std::optional<long long>& value = report.value;
    const std::string& result = report.result;
    DevCoreResponse response = Status(404, "no such workflow");
    core_.Change([&] {
        const auto found = workflows_.find(item.id);
        if (found == workflows_.end()) {
            return;
        }
        WorkflowView& v = found->second.view;
        if (request.method == "GET" && item.action.empty()) {
            response = DevCoreResponse::Json(WorkflowJson(found->second));
        } else if (request.method != "PUT" || (item.action != "progress" && item.action != "completed")) {
            response = Status(404, "no such endpoint");
        } else if (v.state == "completed") {
            response = Status(409, "workflow " + std::to_string(v.id) + " is completed");
        } else {
            if (value) {
                v.progress = static_cast<std::uint32_t>(*value);
            } else {
                v.state = "completed";
                v.result = result;
            }
            response = Status(204);
        }
    });
    return response;
}

// --- control ---

TaskService::Id TaskService::EnqueueTask(const NewTask& spec) {
    if (spec.queue.empty() || spec.type.empty()) {
        throw std::invalid_argument("a task needs a queue and a type");
    }
    TaskRecord task;
    task.view.queue = spec.queue;
    task.view.type = spec.type;
    task.view.uuid = spec.uuid;
    task.view.cancellable = spec.cancellable;
    task.view.maxAssignCount = spec.maxAssignCount;
    task.priority = spec.priority;
    task.startedByUser = spec.startedByUser;
    if (!spec.argument.empty()) {
        // Unlike PostTask, the argument arrives as text and must parse as JSON; "not json" throws
        // before any id is drawn.
        const auto argument = CompactText(spec.argument);
        if (!argument) {
            throw std::invalid_argument("the argument is no JSON text");
        }
        task.view.argument = *argument;
    }
    Id id = -1;
    core_.Change([&] {
        id = task.view.id = nextId_++;
        if (task.view.uuid.empty()) {
            task.view.uuid = NewUuid("task");
        }
        task.view.state = "enqueued";
        task.enqueuedAt = ++sequence_;
        Touch(task);
        tasks_.emplace(id, std::move(task));
    });
    return id;
}

// Sets the flag whatever the task's state or "cancellable" value. It is cleared again by
// RequeueTask or by the next assignment in Consume.
bool TaskService::CancelTask(Id id) {
    bool known = false;
    core_.Change([&] {
        if (const auto found = tasks_.find(id); found != tasks_.end()) {
            found->second.view.mustCancel = known = true;
        }
    });
    return known;
}

// Works from any state, including "completed". assignCount, progress and result are left as they
// are, so maxAssignCount still counts the earlier assignments.
bool TaskService::RequeueTask(Id id) {
    bool known = false;
    core_.Change([&] {
        if (const auto found = tasks_.find(id); found != tasks_.end()) {
            known = true;
            TaskRecord& task = found->second;
            task.view.state = "enqueued";
            task.view.executorId.clear();
            task.view.mustCancel = false;
            task.startedAt.clear();
            // The fresh enqueuedAt places a requeued task last under "asc(enqueuedAt)".
            task.enqueuedAt = ++sequence_;
            Touch(task);
        }
    });
    return known;
}

// Does the same as DELETE on the task item: activities and blockers of the task remain.
bool TaskService::RemoveTask(Id id) {
    bool known = false;
    core_.Change([&] { known = tasks_.erase(id) != 0; });
    return known;
}

// Resolving a blocker again overwrites its solution. A resolved blocker keeps "resolved" set until
// it is deleted.
bool TaskService::ResolveBlocker(Id id, const std::string& solution) {
    // The solution travels back as JSON: a text that is none becomes a string.
    const std::string json = CompactText(solution).value_or(WriteJson([&](Writer& w) { PutString(w, solution); }));
    bool known = false;
    core_.Change([&] {
        const auto found = blockers_.find(id);
        if (found != blockers_.end() && !found->second.deleted) {
            known = true;
            found->second.resolved = true;
            found->second.solution = json;
        }
    });
    return known;
}

// --- records ---

std::optional<TaskService::TaskView> TaskService::Task(Id id) const {
    std::optional<TaskView> view;
    core_.Change([&] {
        if (const auto found = tasks_.find(id); found != tasks_.end()) {
            view = found->second.view;
        }
    });
    return view;
}

std::string TaskService::TaskState(Id id) const {
    const auto view = Task(id);
    // The empty string stands for an unknown id.
    return view ? view->state : std::string();
}

std::vector<TaskService::TaskView> TaskService::Tasks() const {
    std::vector<TaskView> views;
    core_.Change([&] {
        for (const auto& [id, task] : tasks_) {
            views.push_back(task.view);
        }
    });
    return views;
}

std::vector<TaskService::ActivityView> TaskService::Activities(Id taskId) const {
    std::vector<ActivityView> views;
    core_.Change([&] {
        for (const auto& [id, activity] : activities_) {
            if (activity.view.taskId == taskId) {
                views.push_back(activity.view);
            }
        }
    });
    return views;
}

// Deleted blockers are included here, unlike in every JSON answer.
std::vector<TaskService::BlockerView> TaskService::Blockers(Id taskId) const {
    std::vector<BlockerView> views;
    core_.Change([&] {
        for (const auto& [id, blocker] : blockers_) {
            if (blocker.taskId == taskId) {
                views.push_back(blocker);
            }
        }
    });
    return views;
}

std::vector<TaskService::WorkflowView> TaskService::Workflows() const {
    std::vector<WorkflowView> views;
    core_.Change([&] {
        for (const auto& [id, workflow] : workflows_) {
            views.push_back(workflow.view);
        }
    });
    return views;
}

// Returns what core_.WaitUntil returns for a predicate that holds once the task exists and is in
// the given state. A removed task never satisfies it.
bool TaskService::WaitForTaskState(Id id, const std::string& state, std::chrono::milliseconds timeout) const {
    return core_.WaitUntil(
        [&] {
            const auto found = tasks_.find(id);
            return found != tasks_.end() && found->second.view.state == state;
        },
        timeout);
}

// Renders every record in one lock, so the lists are consistent with each other. Heartbeat counts
// are keyed by the task id as text, and deleted blockers are left out.
std::string TaskService::StateJson() const {
    std::string text;
    core_.Change([&] {
        text = WriteJson([&](Writer& w) {
            w.StartObject();
            w.Key("tasks");
            w.StartArray();
            for (const auto& [id, task] : tasks_) {
                const std::string json = TaskJson(task);
                w.RawValue(json.data(), json.size(), rapidjson::kObjectType);
            }
            w.EndArray();
            w.Key("heartbeats");
            w.StartObject();
            for (const auto& [id, task] : tasks_) {
                Put(w, std::to_string(id).c_str(), task.view.heartbeats);
            }
            w.EndObject();
            w.Key("activities");
            w.StartArray();
            for (const auto& [id, activity] : activities_) {
                const std::string json = ActivityJson(activity);
                w.RawValue(json.data(), json.size(), rapidjson::kObjectType);
            }
            w.EndArray();
            w.Key("blockers");
            w.StartArray();
            for (const auto& [id, blocker] : blockers_) {
                if (!blocker.deleted) {
                    const std::string json = BlockerJson(blocker);
                    w.RawValue(json.data(), json.size(), rapidjson::kObjectType);
                }
            }
            w.EndArray();
            w.Key("workflows");
            w.StartArray();
            for (const auto& [id, workflow] : workflows_) {
                const std::string json = WorkflowJson(workflow);
                w.RawValue(json.data(), json.size(), rapidjson::kObjectType);
            }
            w.EndArray();
            w.EndObject();
        });
    });
    return text;
}

DevCoreResponse TaskService::Control(const DevCoreRequest& request) {
    const std::string prefix = "/control/tasks";
    // The character after the prefix is skipped as the '/', so "/control/tasks/cancel" gives
    // "cancel" and "/control/tasks" gives an empty name.
    const std::string name = request.path.size() > prefix.size() ? request.path.substr(prefix.size() + 1) : "";
    if (request.method == "GET" && name.empty()) {
        return DevCoreResponse::Json(StateJson());
    }
    if (request.method != "POST") {
        return Status(404, "no such control");
    }
    const auto body = ParseObjectBody(request.body);
    if (name == "enqueue") {
        NewTask task;
        task.queue = String(body, "queue");
        // A missing "type" or "priority" falls back to the value that NewTask already holds, so
        // EnqueueTask's checks apply to that default.
        task.type = String(body, "type", task.type);
        task.uuid = String(body, "uuid");
        // Defaults to true here, while a task posted by the agent defaults to false.
        task.cancellable = Bool(body, "cancellable", true);
        const auto maxAssignCount = Integer(body, "maxAssignCount", 0);
        if (maxAssignCount < 0 || maxAssignCount > 0xFFFFFFFFLL) {
            throw std::invalid_argument("maxAssignCount must be an unsigned 32-bit number");
        }
        task.maxAssignCount = static_cast<std::uint32_t>(maxAssignCount);
        task.priority = String(body, "priority", task.priority);
        task.startedByUser = String(body, "startedByUser");
        if (const auto* argument = Member(body, "argument")) {
            task.argument = Compact(*argument);
        }
        const Id id = EnqueueTask(task);
        // The uuid may have been generated inside EnqueueTask, so the task is read back to report
        // it. If the task has been removed in between, the uuid is empty.
        const auto view = Task(id);
        const std::string uuid = view ? view->uuid : std::string();
        return DevCoreResponse::Json(WriteJson([&](Writer& w) {
            w.StartObject();
            Put(w, "id", id);
            Put(w, "uuid", uuid);
            w.EndObject();
        }));
    }
    bool known = false;
    if (name == "cancel") {
        known = CancelTask(Integer(body, "id", -1));
    } else if (name == "requeue") {
        known = RequeueTask(Integer(body, "id", -1));
    } else if (name == "remove") {
        known = RemoveTask(Integer(body, "id", -1));
    } else if (name == "resolve") {
        const auto* solution = Member(body, "solution");
        // A missing "solution" resolves the blocker with the object {}; any other JSON value is
        // passed on compacted.
        known = ResolveBlocker(Integer(body, "blockerId", -1), solution == nullptr ? "{}" : Compact(*solution));
    } else {
        return Status(404, "no such control");
    }
    return known ? DevCoreResponse::Json("{}") : Status(404, "no such record");
}

}  // namespace Zembrix::Kzp::Test
