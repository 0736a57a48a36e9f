/*
 * Declares the factory that turns tasks, activities, blockers and workflows into HTTP requests for
 * the task service, plus the collection paths those requests address. Each entity overload
 * serializes a body and hands it to the matching string-body overload, which fixes the verb and
 * target. Every builder ends in MakeRequest, which adds the common headers. The generic progress,
 * started and completed helpers take one of the three path constants, so their task, activity and
 * workflow variants differ only in the collection passed.
 */
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/DomainError.h"
#include "net/HttpFwd.h"
#include "tasks/TaskEnums.h"

namespace boost::beast::http {
// Forward-declared so the header can name the verb type without including Beast.
enum class verb;
}  // namespace boost::beast::http

namespace Zembrix::Kzp::Tmgr {

// Only references and pointers to these appear here, so declarations are enough.
class Task;
class Activity;
class Blocker;
class Workflow;

using TokenProvider = std::function<std::string()>;
using RequestPtr = std::unique_ptr<Net::StringRequest>;

// Collection paths under the v2 base; they also serve as the collection argument of the generic
// progress, started and completed builders.
inline constexpr const char* kTasksPath = "/api/task_manager/v2/tasks";
inline constexpr const char* kActivitiesPath = "/api/task_manager/v2/activities";
inline constexpr const char* kWorkflowsPath = "/api/task_manager/v2/workflows";

// Builds every request the agent sends to the task service: method, target,
// headers and body. No I/O; fixed after construction; safe to share.
class RequestFactory {
public:
    using Verb = boost::beast::http::verb;
    using Warnings = std::vector<Err::DomainError>;

    // An empty host leaves the Host header out. forceRoute adds an external force-route header to
    // every request. The shards are joined with commas into the default shard header.
    RequestFactory(std::string host, TokenProvider tokenProvider, bool forceRoute,
                   const std::vector<std::string>& shards);

    // The token provider is called once per request built.
    RequestPtr MakeRequest(Verb method, const std::string& target, std::string body, const std::string& shard) const;

    RequestPtr MakeStatusRequest() const;
    // Throws std::logic_error when an additional context object field is not JSON.
    RequestPtr MakePostTaskRequest(const Task& task) const;
    // A non-empty shard replaces the configured shard list for this request.
    RequestPtr MakePostTaskRequest(std::string body, const std::string& shard) const;
    RequestPtr MakeGetTaskRequest(Id id) const;
    RequestPtr MakeGetTaskRequest(std::string body) const;
    // query is appended after "?" without escaping.
    RequestPtr MakeGetTasksRequest(const std::string& query) const;
    RequestPtr MakeDeleteTaskRequest(Id id) const;
    RequestPtr MakePostActivityRequest(const Activity& activity) const;
    RequestPtr MakePostActivityRequest(std::string body) const;
    RequestPtr MakeGetActivityRequest(Id id) const;
    RequestPtr MakeGetActivityRequest(std::string body) const;
    RequestPtr MakeGetTaskActivities(Id taskId) const;
    // timeout is sent as given and left out when empty; qos is always sent.
    RequestPtr MakePostConsumersRequest(const std::vector<std::string>& queues, const std::string& timeout,
                                        std::uint32_t qos) const;
    RequestPtr MakePostConsumersRequest(std::string body) const;
    RequestPtr MakePostHeartbeatsRequest(Id taskId) const;
    RequestPtr MakePostBlockerRequest(const Blocker& blocker) const;
    RequestPtr MakePostBlockerRequest(std::string body) const;
    RequestPtr MakeDeleteBlockerRequest(Id id) const;
    RequestPtr MakePutSolutionRequest(Id id, std::string solution) const;
    RequestPtr MakePutTaskProgressRequest(Id id, std::uint32_t value) const;
    RequestPtr MakePutActivityProgressRequest(Id id, std::uint32_t value) const;
    RequestPtr MakePutWorkflowProgressRequest(Id id, std::uint32_t value) const;
    RequestPtr MakePutTaskStartedRequest(Id id) const;
    RequestPtr MakePutActivityStartedRequest(Id id) const;
    RequestPtr MakePutTaskCompletedRequest(Id id, const std::string& code, const Err::DomainError& error,
                                           const std::string& payload, const Warnings& warnings) const;
    RequestPtr MakePutActivityCompletedRequest(Id id, const std::string& code, const Err::DomainError& error,
                                               const std::string& payload, const Warnings& warnings) const;
    RequestPtr MakePutWorkflowCompletedRequest(Id id, const std::string& code, const Err::DomainError& error,
                                               const std::string& payload, const Warnings& warnings) const;
    RequestPtr MakePostWorkflowRequest(const Workflow& workflow) const;
    RequestPtr MakePostWorkflowRequest(std::string body) const;
    RequestPtr MakeGetWorkflowRequest(Id id) const;
    RequestPtr MakeGetWorkflowsRequest(const std::string& query) const;

    // collection is a path such as kTasksPath, to which the id and the action are appended.
    RequestPtr MakePutProgressRequest(const std::string& collection, Id id, std::uint32_t value) const;
    RequestPtr MakePutStartedRequest(const std::string& collection, Id id) const;
    RequestPtr MakePutCompletedRequest(const std::string& collection, Id id, const std::string& code,
                                       const Err::DomainError& error, const std::string& payload,
                                       const Warnings& warnings) const;

    // The body of a posted task, as MakePostTaskRequest sends it.
    static std::string TaskBody(const Task& task);

private:
    // Empty means no Host header is set.
    std::string host_;
    TokenProvider tokenProvider_;
    bool forceRoute_;
    // The constructor's shard list, already joined with commas.
    std::string shards_;
};

}  // namespace Zembrix::Kzp::Tmgr
