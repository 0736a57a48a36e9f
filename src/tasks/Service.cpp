/*
 * Implements the task manager client. Each public call builds a request with the factory, passes
 * it through Exchange, turns the status into a return value or a ServiceException::Exception, and
 * reads the body with the parser. Exchange uses the injected sender when one is set; otherwise it
 * uses Send, which opens a fresh session per request and registers it in sessions_ under mutex_ so
 * that Stop can cancel it. Activities, workflows and assigned tasks are bound to GetPtr(), so the
 * Service must already be owned by a std::shared_ptr when those calls run; otherwise
 * shared_from_this throws std::bad_weak_ptr.
 */
#include "tasks/Service.h"

#include <stdexcept>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "logger/Log.h"
#include "logger/ScopeTracer.h"
#include "net/Error.h"
#include "net/HTTPClientSession.h"

namespace Zembrix::Kzp::Tmgr {
namespace {

constexpr const char* kChannel = "TMSProxy";

// Compares the numeric status only; for example, a 404 answer makes Is(r, 404) true and every
// other Is check false.
bool Is(const Net::StringResponse& response, unsigned status) { return response.result_int() == status; }

// Parser failures of the workflow reads become the client's own failure.
template <class Read>
auto AsServiceFailure(Read read) {
    // The first catch rethrows ServiceException::Exception unchanged, because it derives from
    // std::runtime_error and the second catch would otherwise wrap it again. Any other
    // runtime_error, such as the parser's "Invalid json" error, becomes InternalError carrying
    // that text plus a newline.
    try {
        return read();
    } catch (const ServiceException::Exception&) {
        throw;
    } catch (const std::runtime_error& e) {
        throw MakeServiceException(ServiceException::InternalError, e.what());
    }
}

}  // namespace

// With a non-empty sender, Exchange sends every request through it. host_ stays empty and port_
// stays 0. The parser gets this so that the records it creates bind to this service.
Service::Service(TokenProvider tokenProvider, Sender sender, const std::vector<std::string>& shards)
    : factory_(std::make_unique<RequestFactory>(std::string(), std::move(tokenProvider), false, shards)),
      parser_(std::make_unique<ResponseParser>(this)),
      sender_(std::move(sender)) {}

// sender_ stays empty, so every request goes through Send. factory_ reads host_ after the move
// into it, which works only because host_ is declared before factory_ and is therefore initialized
// first.
Service::Service(TokenProvider tokenProvider, std::string host, std::uint16_t port, Net::Protocol protocol,
                 const std::vector<std::string>& shards)
    : protocol_(protocol),
      host_(std::move(host)),
      port_(port),
      factory_(std::make_unique<RequestFactory>(host_, std::move(tokenProvider), false, shards)),
      parser_(std::make_unique<ResponseParser>(this)) {}

Service::~Service() = default;

// The long-poll signal is cancelled before the lock is taken. stopped_ is then set and the
// sessions are cancelled under mutex_, so a concurrent Send either sees stopped_ or is already
// registered and gets cancelled.
void Service::Stop() {
    ScopeTracer tracer(info, "Stop()", kChannel);
    longPollCancel_->Cancel();
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (auto* session : sessions_) {
        session->Cancel();
    }
}

Net::StringResponse Service::Send(Net::StringRequest request) const {
    auto session = std::make_shared<Session>(host_, port_, protocol_, "");
    Net::StringResponse result(boost::beast::http::status::ok, 11);
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return result;
        }
        sessions_.insert(session.get());
    }
    struct Leave {
        const Service& service;
        Session* session;
        ~Leave() {
            std::lock_guard lock(service.mutex_);
            service.sessions_.erase(session);
        }
    } leave{*this, session.get()};
    {
        // Stop may have come between the two looks.
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return result;
        }
    }
    // Specific network failures map to their own codes, and both proxy failures become
    // ProxyConnectionError. Any other Net::Error is logged with its error category and value and
    // becomes InternalError.
    try {
        result = session->Send(std::move(request));
    } catch (const Net::ConnectError& e) {
        throw ServiceException::Exception(e.what(), ServiceUnavailable);
    } catch (const Net::ResolveError& e) {
        throw ServiceException::Exception(e.what(), UnresolvedHostname);
    } catch (const Net::HandshakeError& e) {
        throw ServiceException::Exception(e.what(), TlsHandshakeError);
    } catch (const Net::ProxyServerConnectError& e) {
        throw ServiceException::Exception(e.what(), ProxyConnectionError);
    } catch (const Net::ProxyEndpointConnectError& e) {
        throw ServiceException::Exception(e.what(), ProxyConnectionError);
    } catch (const Net::Error& e) {
        KZP_LOG(kChannel, error) << "Request failed: " << e.ErrorCode().category().name() << ":"
                                 << e.ErrorCode().value();
        throw ServiceException::Exception(e.what(), InternalError);
    }
    return result;
}

// Through a sender, only a long poll runs inside a CancelScope on longPollCancel_; other requests
// get a scope on nullptr. A null answer from the sender throws InternalError.
ResponsePtr Service::Exchange(RequestPtr request, bool longPoll) const {
    ResponsePtr response;
    if (sender_) {
        const Net::CancelScope scope(longPoll ? longPollCancel_ : nullptr);
        response = sender_(std::move(request));
    } else {
        response = std::make_unique<Net::StringResponse>(Send(std::move(*request)));
    }
    if (!response) {
        throw MakeServiceException(InternalError, "No response from the sender");
    }
    return response;
}

void Service::Status() const {
    // Any status except 200 throws.
    const auto response = Exchange(factory_->MakeStatusRequest());
    if (!Is(*response, 200)) {
        throw MakeServiceException(*response);
    }
}

// A 204 is logged and leaves the task unchanged. A 201 copies the id and UUID from the body and
// always sets the state to enqueued, whatever state the body reports.
void Service::PostTask(Task& task) const {
    const auto response = Exchange(factory_->MakePostTaskRequest(task));
    if (Is(*response, 204)) {
        KZP_LOG(kChannel, error) << "Unexpected response";
        return;
    }
    if (!Is(*response, 201)) {
        throw MakeServiceException(*response);
    }
    const auto posted = parser_->ParseTaskJSON(response->body());
    task.SetId(posted->GetId());
    task.SetUUID(posted->GetUUID());
    task.SetState(State::enqueued);
}

// A 404 returns nullptr instead of throwing.
std::unique_ptr<Task> Service::GetTask(Id id) const {
    const auto response = Exchange(factory_->MakeGetTaskRequest(id));
    if (Is(*response, 404)) {
        KZP_LOG(kChannel, info) << "Task " << id << " not found";
        return nullptr;
    }
    if (!Is(*response, 200)) {
        throw MakeServiceException(*response);
    }
    return parser_->ParseTaskJSON(response->body());
}

// An empty queue arrives as 204 and yields an empty vector.
std::vector<std::unique_ptr<Task>> Service::GetTasks(const std::string& query) const {
    const auto response = Exchange(factory_->MakeGetTasksRequest(query));
    if (Is(*response, 204)) {
        return {};
    }
    if (!Is(*response, 200)) {
        throw MakeServiceException(*response);
    }
    return parser_->ParseTaskArrayJSON(response->body());
}

// Only 204 counts as success. A 404 falls to the default mapping and throws InternalError.
void Service::DeleteTask(Id id) const {
    const auto response = Exchange(factory_->MakeDeleteTaskRequest(id));
    if (!Is(*response, 204)) {
        throw MakeServiceException(*response);
    }
}

// Unlike PostTask, this takes the state from the server's answer. Binding needs shared ownership
// of the service.
void Service::PostActivity(Activity& activity) const {
    const auto response = Exchange(factory_->MakePostActivityRequest(activity));
    if (Is(*response, 204)) {
        KZP_LOG(kChannel, error) << "Unexpected response";
        return;
    }
    if (!Is(*response, 201)) {
        throw MakeServiceException(*response);
    }
    const auto posted = parser_->ParseActivityJSON(response->body());
    activity.SetState(posted->GetState());
    activity.SetId(posted->GetId());
    activity.SetUUID(posted->GetUUID());
    activity.Bind(GetPtr());
}

std::unique_ptr<Activity> Service::GetActivity(Id id) const {
    const auto response = Exchange(factory_->MakeGetActivityRequest(id));
    if (Is(*response, 404)) {
        KZP_LOG(kChannel, info) << "Activity " << id << " not found";
        return nullptr;
    }
    if (!Is(*response, 200)) {
        throw MakeServiceException(*response);
    }
    return parser_->ParseActivityJSON(response->body());
}

std::vector<std::unique_ptr<Activity>> Service::GetTaskActivities(Id taskId) const {
    const auto response = Exchange(factory_->MakeGetTaskActivities(taskId));
    // An empty result arrives here as 404, not 204 as in GetTasks.
    if (Is(*response, 404)) {
        KZP_LOG(kChannel, info) << "Activities for task ID: " << taskId << " not found";
        return {};
    }
    if (!Is(*response, 200)) {
        throw MakeServiceException(*response);
    }
    return parser_->ParseActivityArrayJSON(response->body());
}

// The timeout is sent as a duration string; for example, 30 becomes "30s". This is the only
// long-poll request, so Stop can cut it short even through a sender.
std::vector<std::unique_ptr<AssignedTask>> Service::ConsumeTasks(const std::vector<std::string>& queues,
                                                                 std::uint32_t qos,
                                                                 std::uint32_t timeoutSeconds) const {
    const auto response =
        Exchange(factory_->MakePostConsumersRequest(queues, std::to_string(timeoutSeconds) + "s", qos), true);
    if (Is(*response, 204)) {
        return {};
    }
    if (!Is(*response, 200)) {
        throw MakeServiceException(*response);
    }
    auto tasks = parser_->ParseTaskArrayJSON(response->body());
    std::vector<std::unique_ptr<AssignedTask>> assigned;
    assigned.reserve(tasks.size());
    for (auto& task : tasks) {
        // Records the parser already created as AssignedTask are released from their unique_ptr
        // and taken over as they are. Any other record is moved into a new AssignedTask bound to
        // this service.
        if (auto* already = dynamic_cast<AssignedTask*>(task.get())) {
            task.release();
            assigned.emplace_back(already);
        } else {
            assigned.push_back(AssignTask(std::move(*task)));
        }
    }
    return assigned;
}

// A 404 or 409 does not throw; it returns a heartbeat that asks for cancellation and marks the
// reason. taskId is set on every returned heartbeat, overriding the parsed one.
Heartbeat Service::PostHeartbeat(Id taskId) const {
    const auto response = Exchange(factory_->MakePostHeartbeatsRequest(taskId));
    Heartbeat heartbeat;
    if (Is(*response, 200)) {
        heartbeat = parser_->ParseHeartbeatJSON(response->body());
    } else if (Is(*response, 404)) {
        heartbeat.mustCancel = true;
        heartbeat.notFound = true;
    } else if (Is(*response, 409)) {
        heartbeat.mustCancel = true;
        heartbeat.conflict = true;
    } else {
        throw MakeServiceException(*response);
    }
    heartbeat.taskId = taskId;
    return heartbeat;
}

void Service::PutTaskProgress(Id id, std::uint32_t value) const {
    const auto response = Exchange(factory_->MakePutTaskProgressRequest(id, value));
    if (!Is(*response, 204)) {
        throw MakeServiceException(*response);
    }
}

void Service::PutTaskStarted(Id id) const {
    const auto response = Exchange(factory_->MakePutTaskStartedRequest(id));
    if (!Is(*response, 204)) {
        throw MakeServiceException(*response);
    }
}

// The result code is sent under its wire name. A 409 is only logged; the completion is dropped
// without an error.
void Service::PutTaskCompleted(Id id, const ExecutionResult& result, const Warnings& warnings) const {
    const auto response = Exchange(
        factory_->MakePutTaskCompletedRequest(id, WireName(result.code), result.error, result.payload, warnings));
    if (Is(*response, 409)) {
        KZP_LOG(kChannel, warning) << "Unable to complete task " << id
                                   << " - the server already closed it or returned it to the queue; if it was "
                                      "requeued, the next assignment reports the outcome";
        return;
    }
    if (!Is(*response, 204)) {
        throw MakeServiceException(*response);
    }
}

void Service::PutActivityProgress(Id id, std::uint32_t value) const {
    const auto response = Exchange(factory_->MakePutActivityProgressRequest(id, value));
    if (!Is(*response, 204)) {
        throw MakeServiceException(*response);
    }
}

void Service::PutActivityStarted(Id id) const {
    const auto response = Exchange(factory_->MakePutActivityStartedRequest(id));
    if (!Is(*response, 204)) {
        throw MakeServiceException(*response);
    }
}

void Service::PutActivityCompleted(Id id, const ExecutionResult& result, const Warnings& warnings) const {
    const auto response = Exchange(
        factory_->MakePutActivityCompletedRequest(id, WireName(result.code), result.error, result.payload, warnings));
    // Same 409 handling as for tasks. The log text says "task" even though an activity id is
    // logged.
    if (Is(*response, 409)) {
        KZP_LOG(kChannel, warning) << "Unable to complete task " << id << ", because it is already completed";
        return;
    }
    if (!Is(*response, 204)) {
        throw MakeServiceException(*response);
    }
}

// Only 201 counts as success; there is no special case for 204 as in the other posts.
void Service::PostBlocker(Blocker& blocker) const {
    const auto response = Exchange(factory_->MakePostBlockerRequest(blocker));
    if (!Is(*response, 201)) {
        throw MakeServiceException(*response);
    }
    const auto posted = parser_->ParseBlockerJSON(response->body());
    blocker.SetUUID(posted->GetUUID());
    blocker.SetId(posted->GetId());
}

void Service::DeleteBlocker(Id id) const {
    const auto response = Exchange(factory_->MakeDeleteBlockerRequest(id));
    if (!Is(*response, 204)) {
        throw MakeServiceException(*response);
    }
}

void Service::PutSolution(Id id, const std::string& solution) const {
    const auto response = Exchange(factory_->MakePutSolutionRequest(id, solution));
    if (!Is(*response, 204)) {
        throw MakeServiceException(*response);
    }
}

// Parsing runs through AsServiceFailure, so malformed JSON surfaces as an InternalError
// ServiceException rather than a bare runtime_error.
std::unique_ptr<Workflow> Service::GetWorkflow(Id id) const {
    const auto response = Exchange(factory_->MakeGetWorkflowRequest(id));
    if (Is(*response, 404)) {
        KZP_LOG(kChannel, info) << "Workflow " << id << " not found";
        return nullptr;
    }
    if (!Is(*response, 200)) {
        throw MakeServiceException(*response);
    }
    auto workflow = AsServiceFailure([&] { return parser_->ParseWorkflowJSON(response->body()); });
    workflow->Bind(GetPtr());
    return workflow;
}

std::vector<std::unique_ptr<Workflow>> Service::GetWorkflows(const std::string& query) const {
    const auto response = Exchange(factory_->MakeGetWorkflowsRequest(query));
    // An empty list arrives as 404 and yields an empty vector.
    if (Is(*response, 404)) {
        KZP_LOG(kChannel, info) << "Workflows not found";
        return {};
    }
    if (!Is(*response, 200)) {
        throw MakeServiceException(*response);
    }
    auto workflows = AsServiceFailure([&] { return parser_->ParseWorkflowArrayJSON(response->body()); });
    for (auto& workflow : workflows) {
        workflow->Bind(GetPtr());
    }
    return workflows;
}

// Same status handling as PostActivity, except that parser failures become
// ServiceException::Exception.
void Service::PostWorkflow(Workflow& workflow) const {
    const auto response = Exchange(factory_->MakePostWorkflowRequest(workflow));
    if (Is(*response, 204)) {
        KZP_LOG(kChannel, error) << "Unexpected response";
        return;
    }
    if (!Is(*response, 201)) {
        throw MakeServiceException(*response);
    }
    const auto posted = AsServiceFailure([&] { return parser_->ParseWorkflowJSON(response->body()); });
    workflow.SetState(posted->GetState());
    workflow.SetId(posted->GetId());
    workflow.SetUUID(posted->GetUUID());
    workflow.Bind(GetPtr());
}

void Service::PutWorkflowProgress(Id id, std::uint32_t value) const {
    const auto response = Exchange(factory_->MakePutWorkflowProgressRequest(id, value));
    if (!Is(*response, 204)) {
        throw MakeServiceException(*response);
    }
}

void Service::PutWorkflowCompleted(Id id, const ExecutionResult& result, const Warnings& warnings) const {
    const auto response = Exchange(
        factory_->MakePutWorkflowCompletedRequest(id, WireName(result.code), result.error, result.payload, warnings));
    // Unlike the task and activity completions, a 409 here throws, as InternalError through the
    // default mapping.
    if (!Is(*response, 204)) {
        throw MakeServiceException(*response);
    }
}

// The task is moved into the wrapper together with the shared handle; this throws
// std::bad_weak_ptr when the service is not shared-owned.
std::unique_ptr<AssignedTask> Service::AssignTask(Task&& task) const {
    return std::make_unique<AssignedTask>(std::move(task), GetPtr());
}

// tokenProvider is copied into the base and only then moved into the replacement factory, which is
// built with true and no shards.
CloudService::CloudService(TokenProvider tokenProvider, Sender sender)
    : Service(tokenProvider, std::move(sender), {}) {
    ReplaceFactory(std::make_unique<RequestFactory>(std::string(), std::move(tokenProvider), true,
                                                    std::vector<std::string>{}));
}

CloudService::~CloudService() = default;

}  // namespace Zembrix::Kzp::Tmgr
