/*
 * Builds the HTTP requests for the task service's v2 API. Each entity overload writes a record as
 * compact JSON through the local Body writer and passes the text to a string overload, which picks
 * the verb and target. Every request then goes through MakeRequest, which attaches the common
 * headers. The progress, started and completed requests share collection-generic helpers, so the
 * task, activity and workflow forms differ only in the path constant they pass. TaskBody is static
 * and reads no factory state.
 */
#include "tasks/RequestFactory.h"

#include <stdexcept>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/Json.h"
#include "common/JsonHelpers.h"
#include "logger/Log.h"
#include "tasks/Activity.h"
#include "tasks/Blocker.h"
#include "tasks/ExecutionResult.h"
#include "tasks/Task.h"
#include "tasks/Workflow.h"

namespace Zembrix::Kzp::Tmgr {
namespace {

namespace http = boost::beast::http;
constexpr const char* kChannel = "TaskMgrRequestFactory";
// Prefix of the paths built from it here; the header's collection constants spell out the same
// prefix.
constexpr const char* kBase = "/api/task_manager/v2";

// A compact JSON object written member by member, in call order.
class Body {
public:
    // writer_ is declared after buffer_, so buffer_ already exists when the writer is bound to it.
    // The outer object is opened here and closed only by Finish.
    Body() : writer_(buffer_) { writer_.StartObject(); }

    Body& Key(const char* name) {
        writer_.Key(name);
        return *this;
    }
    // The explicit length keeps any NUL bytes inside the value instead of stopping at the first
    // one.
    Body& Str(const char* name, const std::string& value) {
        writer_.Key(name);
        writer_.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
        return *this;
    }
    Body& Int(const char* name, std::int64_t value) {
        writer_.Key(name);
        writer_.Int64(value);
        return *this;
    }
    // Takes a 32-bit unsigned count; the task body narrows maxAssignCount to fit it.
    Body& Uint(const char* name, std::uint32_t value) {
        writer_.Key(name);
        writer_.Uint(value);
        return *this;
    }
    Body& Bool(const char* name, bool value) {
        writer_.Key(name);
        writer_.Bool(value);
        return *this;
    }
    // Seconds as the text of the number followed by "s".
    Body& Duration(const char* name, std::int64_t seconds) { return Str(name, std::to_string(seconds) + "s"); }
    // Writes a progress object with no "current" member; a total of 10 gives
    // "progress":{"total":10}.
    Body& Total(std::uint16_t total) {
        writer_.Key("progress");
        writer_.StartObject();
        writer_.Key("total");
        writer_.Uint(total);
        writer_.EndObject();
        return *this;
    }
    // Works for any record with string members id, type and name. Str writes those keys into the
    // nested object because it shares writer_, giving e.g. {"id":"p1","type":"t","name":"n"}.
    template <class Record>
    Body& Triple(const char* name, const Record& record) {
        writer_.Key(name);
        writer_.StartObject();
        Str("id", record.id).Str("type", record.type).Str("name", record.name);
        writer_.EndObject();
        return *this;
    }
    // For arrays and nested objects the helpers do not cover. Each StartObject or StartArray
    // issued here must be closed before Finish, or the text is not well-formed JSON.
    rapidjson::Writer<rapidjson::StringBuffer>& Writer() { return writer_; }
    // Closes the outer object, so it must be the last call on this Body.
    std::string Finish() {
        writer_.EndObject();
        return std::string(buffer_.GetString(), buffer_.GetSize());
    }

private:
    rapidjson::StringBuffer buffer_;
    rapidjson::Writer<rapidjson::StringBuffer> writer_;
};

// True when json::Parse left no parse error; the parsed value is then held in document.
bool ParseStrict(rapidjson::Document& document, const std::string& text) {
    json::Parse(document, text);
    return !document.HasParseError();
}

// Joins with commas and no spaces: {"eu","us"} gives "eu,us", and an empty list gives an empty
// string.
std::string Join(const std::vector<std::string>& parts) {
    std::string joined;
    for (const auto& part : parts) {
        if (!joined.empty()) {
            joined += ',';
        }
        joined += part;
    }
    return joined;
}

// ("/api/task_manager/v2/tasks", 42) gives "/api/task_manager/v2/tasks/42".
std::string IdPath(const std::string& collection, Id id) { return collection + "/" + std::to_string(id); }

}  // namespace

RequestFactory::RequestFactory(std::string host, TokenProvider tokenProvider, bool forceRoute,
                               const std::vector<std::string>& shards)
    : host_(std::move(host)), tokenProvider_(std::move(tokenProvider)), forceRoute_(forceRoute), shards_(Join(shards)) {
    // The shard list is joined once here and reused as the default shard header of every request.
    if (!shards.empty()) {
        KZP_LOG(kChannel, debug) << "creating TM factory with shards: [" << shards_ << "].";
    }
}

RequestPtr RequestFactory::MakeRequest(Verb method, const std::string& target, std::string body,
                                       const std::string& shard) const {
    // Version 11 is HTTP/1.1 in Beast's numbering.
    auto request = std::make_unique<Net::StringRequest>(method, target, 11);
    request->body() = std::move(body);
    if (!host_.empty()) {
        request->set(http::field::host, host_);
    }
    // Content-Length is taken after the body is moved in, so it matches the text sent; a request
    // without a body carries 0.
    request->set(http::field::content_length, std::to_string(request->body().size()));
    request->set(http::field::content_type, "application/json");
    // The token is fetched anew for each request, so a token that changes between calls is picked
    // up by the next request.
    request->set(http::field::authorization, "Bearer " + tokenProvider_());
    if (forceRoute_) {
        request->set("X-Proxy-ForceRoute", "external");
    }
    // A shard passed by the caller replaces the configured list. With shards "eu,us", shard ""
    // sends "eu,us" and shard "asia" sends "asia"; with both empty, no shard header is set.
    const std::string& space = shard.empty() ? shards_ : shard;
    if (!space.empty()) {
        request->set("X-Shard-Space", space);
    }
    return request;
}

// GET on the status path with an empty body; it still carries the common headers.
RequestPtr RequestFactory::MakeStatusRequest() const {
    return MakeRequest(Verb::get, std::string(kBase) + "/status", {}, {});
}

// Members are written in a fixed order: type, queue, priority, the optional limits and flags,
// cancellable, affinity, then argument, policy, resource, user and context.
std::string RequestFactory::TaskBody(const Task& task) {
    Body body;
    body.Str("type", task.GetType()).Str("queue", task.GetQueue()).Str("priority", WireName(task.GetPriority()));
    // A zero timeout or lifetime is left out rather than sent as "0s"; an ackTimeout of 300 goes
    // out as "ackTimeout":"300s".
    if (task.GetQueueTimeout() != 0) body.Duration("queueTimeout", task.GetQueueTimeout());
    if (task.GetAckTimeout() != 0) body.Duration("ackTimeout", task.GetAckTimeout());
    if (task.GetExecTimeout() != 0) body.Duration("execTimeout", task.GetExecTimeout());
    if (task.GetLifeTime() != 0) body.Duration("lifeTime", task.GetLifeTime());
    // Sustainable is only ever sent as true; a task that is not sustainable omits the member.
    if (task.IsSustainable()) body.Bool("sustainable", true);
    if (task.GetMaxAssignCount() != 0) {
        body.Uint("maxAssignCount", static_cast<std::uint32_t>(task.GetMaxAssignCount()));
    }
    // Unlike the flags above, cancellable is always written, false included.
    body.Bool("cancellable", task.IsCancellable());
    if (const auto interval = task.GetHeartbeatIntervalToSend(); interval != 0) {
        body.Duration("heartBeatInterval", interval);
    }
    if (!task.GetUUID().empty()) body.Str("uuid", task.GetUUID());
    // Only a positive workflow id is sent, so both -1 and 0 mean no workflow.
    if (task.GetWorkflowId() > 0) body.Int("workflowId", task.GetWorkflowId());
    if (task.IsProgressEnabled()) body.Total(task.GetProgress().total);
    // The affinity object is always present, and agentId is written even when empty:
    // "affinity":{"agentId":""}.
    body.Key("affinity");
    body.Writer().StartObject();
    body.Str("agentId", task.GetAffinity().agentId);
    body.Writer().EndObject();
    // The argument is embedded as a JSON value, not as a quoted string; an absent or empty
    // argument writes nothing.
    if (const auto arguments = task.GetArgument(); arguments && !arguments->Empty()) {
        rapidjson::Document parsed;
        // An argument that is not JSON is left out without a word.
        if (ParseStrict(parsed, arguments->String())) {
            body.Key("argument");
            parsed.Accept(body.Writer());
        }
    }
    // A policy is sent whenever present, but a resource only when its id is non-empty.
    if (const auto policy = task.GetPolicy()) body.Triple("policy", *policy);
    if (const auto resource = task.GetResource(); resource && !resource->id.empty()) {
        body.Triple("resource", *resource);
    }
    // The schedule marker is not a user name: it is kept out of startedByUser and becomes the run
    // mode instead.
    const std::string user = task.GetStartedByUser();
    const bool scheduled = user == STARTED_BY_SCHEDULE;
    if (!scheduled && !user.empty()) body.Str("startedByUser", user);

    // The context object is always written and may be empty, {}, for a task with no user and no
    // extra fields.
    body.Key("context");
    auto& writer = body.Writer();
    writer.StartObject();
    // runMode is "Scheduled" for the schedule marker, "Manual" for any other non-empty user, and
    // absent when no user is set.
    if (scheduled) {
        body.Str("runMode", "Scheduled");
    } else if (!user.empty()) {
        body.Str("runMode", "Manual");
    }
    // Object fields are parsed and copied in as JSON values, and their keys come before the string
    // fields.
    for (const auto& [key, text] : task.GetAdditionalContextObjFields()) {
        rapidjson::Document parsed;
        // Throwing here abandons the half-written Body, so no partial body is returned; the
        // message names the failing key.
        if (!ParseStrict(parsed, text)) {
            const std::string message =
                "JSON parse error in additional context field: '" + key + "': " + json::GetParseErrorString(parsed);
            KZP_LOG(kChannel, error) << message;
            throw std::logic_error(message);
        }
        writer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
        parsed.Accept(writer);
    }
    // String fields are written as JSON strings whatever their text, without being parsed.
    for (const auto& [key, text] : task.GetAdditionalContextStrFields()) {
        writer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
        writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    }
    writer.EndObject();
    return body.Finish();
}

// The task's own shard, when set, replaces the factory's shard list for this request.
RequestPtr RequestFactory::MakePostTaskRequest(const Task& task) const {
    return MakePostTaskRequest(TaskBody(task), task.GetShard());
}

// Posts an already serialized task body to the tasks collection.
RequestPtr RequestFactory::MakePostTaskRequest(std::string body, const std::string& shard) const {
    return MakeRequest(Verb::post, kTasksPath, std::move(body), shard);
}

// Asks for the full level of detail: id 7 gives .../tasks/7?lod=full.
RequestPtr RequestFactory::MakeGetTaskRequest(Id id) const {
    return MakeRequest(Verb::get, IdPath(kTasksPath, id) + "?lod=full", {}, {});
}

// A GET on the collection itself, with its query carried in the body.
RequestPtr RequestFactory::MakeGetTaskRequest(std::string body) const {
    return MakeRequest(Verb::get, kTasksPath, std::move(body), {});
}

// The query is appended after "?" exactly as given, without escaping; an empty query leaves a bare
// "?".
RequestPtr RequestFactory::MakeGetTasksRequest(const std::string& query) const {
    return MakeRequest(Verb::get, std::string(kTasksPath) + "?" + query, {}, {});
}

RequestPtr RequestFactory::MakeDeleteTaskRequest(Id id) const {
    return MakeRequest(Verb::delete_, IdPath(kTasksPath, id), {}, {});
}

// Activity keys are spelled as written here, with "taskid" in lower case.
RequestPtr RequestFactory::MakePostActivityRequest(const Activity& activity) const {
    Body body;
    body.Str("type", activity.GetType()).Int("taskid", activity.GetTaskId());
    if (!activity.GetUUID().empty()) body.Str("uuid", activity.GetUUID());
    // Only the string context fields are sent, and the context member is left out when that map is
    // empty.
    if (const auto& context = activity.GetAdditionalContextStrFields(); !context.empty()) {
        auto& writer = body.Writer();
        body.Key("context");
        writer.StartObject();
        for (const auto& [key, text] : context) {
            writer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
            writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
        }
        writer.EndObject();
    }
    // State none is not sent; any other state goes out under its wire name.
    if (activity.GetState() != State::none) body.Str("state", WireName(activity.GetState()));
    if (activity.IsProgressEnabled()) body.Total(activity.GetProgress().total);
    // -1 means no parent, and the member is then left out.
    if (activity.GetParentActivityId() != -1) body.Int("parentActivityId", activity.GetParentActivityId());
    // Unlike TaskBody, a resource is sent whenever present, even with an empty id.
    if (const auto resource = activity.GetResource()) body.Triple("resource", *resource);
    if (const auto policy = activity.GetPolicy()) body.Triple("policy", *policy);
    // Tags become a JSON array of strings, left out when there are none.
    if (const auto tags = activity.GetTags(); !tags.empty()) {
        auto& writer = body.Writer();
        body.Key("tags");
        writer.StartArray();
        for (const auto& tag : tags) {
            writer.String(tag.data(), static_cast<rapidjson::SizeType>(tag.size()));
        }
        writer.EndArray();
    }
    return MakePostActivityRequest(body.Finish());
}

RequestPtr RequestFactory::MakePostActivityRequest(std::string body) const {
    return MakeRequest(Verb::post, kActivitiesPath, std::move(body), {});
}

RequestPtr RequestFactory::MakeGetActivityRequest(Id id) const {
    return MakeRequest(Verb::get, IdPath(kActivitiesPath, id), {}, {});
}

RequestPtr RequestFactory::MakeGetActivityRequest(std::string body) const {
    return MakeRequest(Verb::get, kActivitiesPath, std::move(body), {});
}

RequestPtr RequestFactory::MakeGetTaskActivities(Id taskId) const {
    return MakeRequest(Verb::get, std::string(kActivitiesPath) + "?taskId=" + std::to_string(taskId), {}, {});
}

// The queues array and qos are always written, and the array may be empty. The timeout text is
// sent as given, so the caller supplies its unit; it is left out when empty.
RequestPtr RequestFactory::MakePostConsumersRequest(const std::vector<std::string>& queues, const std::string& timeout,
                                                    std::uint32_t qos) const {
    Body body;
    auto& writer = body.Writer();
    body.Key("queues");
    writer.StartArray();
    for (const auto& queue : queues) {
        writer.String(queue.data(), static_cast<rapidjson::SizeType>(queue.size()));
    }
    writer.EndArray();
    body.Uint("qos", qos);
    if (!timeout.empty()) body.Str("timeout", timeout);
    return MakePostConsumersRequest(body.Finish());
}

RequestPtr RequestFactory::MakePostConsumersRequest(std::string body) const {
    return MakeRequest(Verb::post, std::string(kBase) + "/consumers", std::move(body), {});
}

// The body is {"taskId":<id>}, with a capital I, unlike the activity and blocker bodies.
RequestPtr RequestFactory::MakePostHeartbeatsRequest(Id taskId) const {
    return MakeRequest(Verb::post, std::string(kBase) + "/heartbeats", Body().Int("taskId", taskId).Finish(), {});
}

// taskid and issue are always sent; uuid is sent when non-empty, and activityId unless it is -1.
RequestPtr RequestFactory::MakePostBlockerRequest(const Blocker& blocker) const {
    Body body;
    body.Int("taskid", blocker.GetTaskId()).Str("issue", blocker.GetIssue());
    if (!blocker.GetUUID().empty()) body.Str("uuid", blocker.GetUUID());
    if (blocker.GetActivityId() != -1) body.Int("activityId", blocker.GetActivityId());
    return MakePostBlockerRequest(body.Finish());
}

RequestPtr RequestFactory::MakePostBlockerRequest(std::string body) const {
    return MakeRequest(Verb::post, std::string(kBase) + "/blockers", std::move(body), {});
}

RequestPtr RequestFactory::MakeDeleteBlockerRequest(Id id) const {
    return MakeRequest(Verb::delete_, IdPath(std::string(kBase) + "/blockers", id), {}, {});
}

// The solution text becomes the body unchanged, under the JSON content type.
RequestPtr RequestFactory::MakePutSolutionRequest(Id id, std::string solution) const {
    return MakeRequest(Verb::put, IdPath(std::string(kBase) + "/blockers", id) + "/solution", std::move(solution), {});
}

// The value goes in the query and the body stays empty: collection kTasksPath, id 5 and value 40
// give .../tasks/5/progress?value=40.
RequestPtr RequestFactory::MakePutProgressRequest(const std::string& collection, Id id, std::uint32_t value) const {
    return MakeRequest(Verb::put, IdPath(collection, id) + "/progress?value=" + std::to_string(value), {}, {});
}

RequestPtr RequestFactory::MakePutStartedRequest(const std::string& collection, Id id) const {
    return MakeRequest(Verb::put, IdPath(collection, id) + "/started", {}, {});
}

// The completion body is built by CreateExecutionResultWithWarnJSON from the code name, error,
// payload and warnings.
RequestPtr RequestFactory::MakePutCompletedRequest(const std::string& collection, Id id, const std::string& code,
                                                   const Err::DomainError& error, const std::string& payload,
                                                   const Warnings& warnings) const {
    return MakeRequest(Verb::put, IdPath(collection, id) + "/completed",
                       CreateExecutionResultWithWarnJSON(code, error, payload, warnings), {});
}

RequestPtr RequestFactory::MakePutTaskProgressRequest(Id id, std::uint32_t value) const {
    return MakePutProgressRequest(kTasksPath, id, value);
}

RequestPtr RequestFactory::MakePutActivityProgressRequest(Id id, std::uint32_t value) const {
    return MakePutProgressRequest(kActivitiesPath, id, value);
}

RequestPtr RequestFactory::MakePutWorkflowProgressRequest(Id id, std::uint32_t value) const {
    return MakePutProgressRequest(kWorkflowsPath, id, value);
}

RequestPtr RequestFactory::MakePutTaskStartedRequest(Id id) const { return MakePutStartedRequest(kTasksPath, id); }

RequestPtr RequestFactory::MakePutActivityStartedRequest(Id id) const {
    return MakePutStartedRequest(kActivitiesPath, id);
}

RequestPtr RequestFactory::MakePutTaskCompletedRequest(Id id, const std::string& code, const Err::DomainError& error,
                                                       const std::string& payload, const Warnings& warnings) const {
    auto request = MakePutCompletedRequest(kTasksPath, id, code, error, payload, warnings);
    // Only task completions log their body; activity and workflow completions do not.
    KZP_LOG(kChannel, debug) << "Task " << id << " completed: " << request->body();
    return request;
}

RequestPtr RequestFactory::MakePutActivityCompletedRequest(Id id, const std::string& code,
                                                           const Err::DomainError& error, const std::string& payload,
                                                           const Warnings& warnings) const {
    return MakePutCompletedRequest(kActivitiesPath, id, code, error, payload, warnings);
}

RequestPtr RequestFactory::MakePutWorkflowCompletedRequest(Id id, const std::string& code,
                                                           const Err::DomainError& error, const std::string& payload,
                                                           const Warnings& warnings) const {
    return MakePutCompletedRequest(kWorkflowsPath, id, code, error, payload, warnings);
}

RequestPtr RequestFactory::MakePostWorkflowRequest(const Workflow& workflow) const {
    Body body;
    body.Str("type", workflow.GetType());
    if (!workflow.GetUUID().empty()) body.Str("uuid", workflow.GetUUID());
    // Unlike tasks and activities, a workflow always sends its progress total, even when it is 0.
    body.Total(workflow.GetProgress().total);
    return MakePostWorkflowRequest(body.Finish());
}

RequestPtr RequestFactory::MakePostWorkflowRequest(std::string body) const {
    return MakeRequest(Verb::post, kWorkflowsPath, std::move(body), {});
}

RequestPtr RequestFactory::MakeGetWorkflowRequest(Id id) const {
    return MakeRequest(Verb::get, IdPath(kWorkflowsPath, id), {}, {});
}

RequestPtr RequestFactory::MakeGetWorkflowsRequest(const std::string& query) const {
    return MakeRequest(Verb::get, std::string(kWorkflowsPath) + "?" + query, {}, {});
}

}  // namespace Zembrix::Kzp::Tmgr
