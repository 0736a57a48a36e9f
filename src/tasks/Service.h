#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/DomainError.h"
#include "net/CancelSignal.h"
#include "net/HTTPServerLocation.h"
#include "net/HttpFwd.h"
#include "tasks/Activity.h"
#include "tasks/AssignedTask.h"
#include "tasks/Blocker.h"
#include "tasks/ExecutionResult.h"
#include "tasks/Heartbeat.h"
#include "tasks/RequestFactory.h"
#include "tasks/ResponseParser.h"
#include "tasks/ServiceException.h"
#include "tasks/Task.h"
#include "tasks/Workflow.h"

namespace Zembrix::Kzp::Net {
template <class RequestBody, class ResponseBody>
class BasicHTTPClientSession;
}  // namespace Zembrix::Kzp::Net

namespace Zembrix::Kzp::Tmgr {

using ResponsePtr = std::unique_ptr<Net::StringResponse>;
// Takes a finished request and returns the answer, whatever its status.
using Sender = std::function<ResponsePtr(RequestPtr)>;

// The agent's client of the task manager service. Shared by consume loops,
// workers and heartbeat timers; it keeps no state between calls apart from
// the stop flag and the connections in flight of its own sending path.
class Service : public ServiceException, public std::enable_shared_from_this<Service> {
public:
    using Warnings = std::vector<Err::DomainError>;

    Service(TokenProvider tokenProvider, Sender sender, const std::vector<std::string>& shards);
    // Opens a connection of its own per request instead of a sender.
    Service(TokenProvider tokenProvider, std::string host, std::uint16_t port, Net::Protocol protocol,
            const std::vector<std::string>& shards);
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;
    virtual ~Service();

    // Cancels the own connections in flight; later own sends answer an empty
    // 200 without connecting. Through a sender, only the consumers long poll
    // is cut short (when the sender runs it through the agent's HTTP sender
    // on the calling thread, as the relay through the agent-core link does):
    // it throws Net::Error (operation aborted), and so do later ones. A long
    // poll thus never holds a stop; other requests in flight finish.
    virtual void Stop();
    virtual void Status() const;
    virtual void PostTask(Task& task) const;
    virtual std::unique_ptr<Task> GetTask(Id id) const;
    virtual std::vector<std::unique_ptr<Task>> GetTasks(const std::string& query) const;
    virtual void DeleteTask(Id id) const;
    virtual void PostActivity(Activity& activity) const;
    virtual std::unique_ptr<Activity> GetActivity(Id id) const;
    virtual std::vector<std::unique_ptr<Activity>> GetTaskActivities(Id taskId) const;
    virtual std::vector<std::unique_ptr<AssignedTask>> ConsumeTasks(const std::vector<std::string>& queues,
                                                                    std::uint32_t qos,
                                                                    std::uint32_t timeoutSeconds) const;
    virtual Heartbeat PostHeartbeat(Id taskId) const;
    virtual void PutTaskProgress(Id id, std::uint32_t value) const;
    virtual void PutTaskStarted(Id id) const;
    virtual void PutTaskCompleted(Id id, const ExecutionResult& result, const Warnings& warnings) const;
    virtual void PutActivityProgress(Id id, std::uint32_t value) const;
    virtual void PutActivityStarted(Id id) const;
    virtual void PutActivityCompleted(Id id, const ExecutionResult& result, const Warnings& warnings) const;
    virtual void PostBlocker(Blocker& blocker) const;
    virtual void DeleteBlocker(Id id) const;
    virtual void PutSolution(Id id, const std::string& solution) const;
    virtual std::unique_ptr<Workflow> GetWorkflow(Id id) const;
    virtual std::vector<std::unique_ptr<Workflow>> GetWorkflows(const std::string& query) const;
    virtual void PostWorkflow(Workflow& workflow) const;
    virtual void PutWorkflowProgress(Id id, std::uint32_t value) const;
    virtual void PutWorkflowCompleted(Id id, const ExecutionResult& result, const Warnings& warnings) const;

    // One request over a connection of the service's own.
    Net::StringResponse Send(Net::StringRequest request) const;
    std::shared_ptr<const Service> GetPtr() const { return shared_from_this(); }
    std::unique_ptr<AssignedTask> AssignTask(Task&& task) const;
    static void SetTaskId(Task& task, Id id) { task.SetId(id); }

protected:
    void ReplaceFactory(std::unique_ptr<RequestFactory> factory) { factory_ = std::move(factory); }

private:
    using Session = Net::BasicHTTPClientSession<Net::HttpStringBody, Net::HttpStringBody>;

    // `longPoll`: a stop cuts it short, also through a sender.
    ResponsePtr Exchange(RequestPtr request, bool longPoll = false) const;

    Net::Protocol protocol_ = Net::Protocol::Http;
    std::string host_;
    std::uint16_t port_ = 0;
    std::unique_ptr<RequestFactory> factory_;
    std::unique_ptr<ResponseParser> parser_;
    mutable std::mutex mutex_;
    mutable bool stopped_ = false;
    mutable std::set<Session*> sessions_;
    Sender sender_;
    std::shared_ptr<Net::CancelSignal> longPollCancel_ = std::make_shared<Net::CancelSignal>();
};

// The client of the cloud queues (names beginning with "x#"): every request
// carries "X-Proxy-ForceRoute: external", and there are no shards.
class CloudService : public Service {
public:
    CloudService(TokenProvider tokenProvider, Sender sender);
    ~CloudService() override;
};

}  // namespace Zembrix::Kzp::Tmgr
