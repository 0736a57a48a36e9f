#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "SyncUnit.h"
#include "TaskService.h"
#include "UpdateEndpoints.h"

namespace Zembrix::Kzp::Test {

// One request as a route sees it.
struct DevCoreRequest {
    std::string method;  // "GET", "POST", ...
    std::string target;  // as received, query included
    std::string path;    // the target up to '?'
    std::string query;   // after '?', still encoded
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first field of that name (case-insensitive); empty when absent.
    std::string Header(const std::string& name) const;
    // The decoded value of a query parameter; empty when absent.
    std::string Param(const std::string& name) const;
};

struct DevCoreResponse {
    unsigned status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;

    static DevCoreResponse Json(std::string body, unsigned status = 200);
    static DevCoreResponse Text(unsigned status, std::string body);
};

// The development agent core: a loopback stand-in for the local agent core
// that the agent talks to. It serves
//  - the calls of the client library's loopback backend (POST /qmb/<function>)
//    on the library port, the address QMB_ENDPOINT names;
//  - the agent core's HTTP API (GET /api/agent/v1/registration, .../units,
//    .../env, /api/pqs/resources; each needs "Authorization: Bearer <current
//    token>") on the API port, the address the library reports as the server
//    location;
//  - a control API for tests and scripts under /control/ (see DevCore.cpp).
// Both ports serve every route. Going down closes both; coming back keeps the
// library port and moves the API to a new port, as an agent core restart
// does. Every request runs on a thread of its own pool, so a route may hold
// its request (a long poll) without stalling the others.
class DevCore {
public:
    struct Options {
        std::string unit = "ynx-agent";       // the unit the core serves
        std::string agentId = "devcore-agent-0001";
        std::string server;                    // backend address; empty: not registered yet
        std::string resourceId = "devcore-resource-0001";
        std::string timezone = "UTC";          // the host's time zone in the registration; empty: none
        std::uint16_t port = 0;                // library port; 0: any

        // A core that reports a backend address from the start, so that the
        // agent-core link is ready at once.
        static Options Registered() {
            Options options;
            options.server = "https://backend.test";
            return options;
        }
    };

    struct Claim {
        std::string issuer;
        std::string service;
        std::string audience;
        std::string role;
    };

    struct RecordedRequest {
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::string Header(const std::string& name) const;
    };

    enum class Access {
        Bearer,  // needs the current token, else 401
        Open,
    };
    using Handler = std::function<DevCoreResponse(const DevCoreRequest&)>;

    // Starts serving at once; throws when a port cannot be bound.
    explicit DevCore(Options options);
    DevCore() : DevCore(Options{}) {}
    DevCore(const DevCore&) = delete;
    DevCore& operator=(const DevCore&) = delete;
    ~DevCore();

    // --- addresses ---
    std::uint16_t LibraryPort() const { return libraryPort_.load(); }
    // "127.0.0.1:<library port>", the value for QMB_ENDPOINT.
    std::string Endpoint() const;
    std::uint16_t ApiPort() const { return apiPort_.load(); }

    // --- routes ---
    // Adds a route for `method` and `path` (every path below it with
    // `prefix`); a later route for the same key replaces the earlier one.
    void AddRoute(const std::string& method, const std::string& path, Handler handler,
                  Access access = Access::Bearer, bool prefix = false);
    // Serves one request as the listeners do, without a socket.
    DevCoreResponse Dispatch(const DevCoreRequest& request);

    // --- state shared with long-poll routes ---
    // Runs `change` under the core's lock, then wakes every waiter.
    void Change(const std::function<void()>& change);
    // Waits under the core's lock until `ready` holds; false when the time
    // passed or the core went down first.
    bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout);

    // --- control ---
    // Sets the string members of the registration document; an empty value
    // removes the member. "server" is the backend address the agent waits for.
    void SetRegistration(const std::map<std::string, std::string>& members);
    // Answers `method` `path` with this status and body: `times` times before
    // the route itself (0: for ever, until cleared).
    void SetAnswer(const std::string& method, const std::string& path, unsigned status, std::string body,
                   int times = 0);
    void ClearAnswers(const std::string& path);
    // A new bearer token for the agent (of `length` characters when given);
    // the previous one stops opening the API.
    std::string RotateToken(std::size_t length = 0);
    std::string CurrentToken() const;
    int Rotations() const;
    // A token for calls to the agent, carrying these role claims.
    std::string MintToken(const std::vector<Claim>& claims, std::size_t length = 0);
    // Lenient: the library accepts every known token whatever its callback says.
    void SetLenientVerify(bool lenient);
    // The next `times` calls of the library function fail with `code`;
    // times < 0: every call; 0: clears.
    void FailNext(const std::string& function, int code, int times = 1);
    // Holds the answers of requests whose path starts with `prefix` for `ms`
    // (the next `times` ones; 0: every one; ms 0 clears).
    void Delay(const std::string& prefix, int ms, int times = 0);
    void SetAgentId(const std::string& id);
    void SetResourceId(const std::string& id);
    // What the library reports as the server location; empty: the API port.
    void SetLocation(const std::string& location);
    void SetGlobalToken(const std::string& scope, const std::string& token);

    // Closes both ports (the library then finds the core down).
    void GoDown();
    // Serves again: the same library port, a new API port.
    void ComeBack();
    // GoDown, then ComeBack after `down`, on a thread of its own; returns at once.
    void Restart(std::chrono::milliseconds down);
    bool IsUp() const;

    // --- the task service under "/api/task_manager/v2" (TaskService.h) ---
    TaskService& Tasks() { return *tasks_; }
    TaskService::Id EnqueueTask(const TaskService::NewTask& task) { return tasks_->EnqueueTask(task); }
    // The task's state name; empty for an unknown task.
    std::string TaskState(TaskService::Id id) const { return tasks_->TaskState(id); }
    std::string AgentId() const;

    // --- standby, BitLocker and the update reference (UpdateEndpoints.h) ---
    UpdateEndpoints& Updates() { return *updates_; }

    // --- the sync unit under "/api/sync_unit" (SyncUnit.h) ---
    SyncUnit& Sync() { return *sync_; }

    // --- records (the latest 10,000 requests and calls at least) ---
    std::vector<RecordedRequest> Requests() const;  // every request but the control API's
    std::vector<RecordedRequest> Requests(const std::string& path) const;
    std::vector<std::pair<std::string, std::uint16_t>> Notifications() const;
    std::vector<std::string> Calls() const;  // library functions, in order
    int ConnectCount() const;
    int ReconnectCount() const;
    std::string ConnectedUnit() const;
    // The control API's view of all of the above (GET /control/state); the
    // current token only when asked for.
    std::string StateJson(bool withToken = true) const;

    // Waits (real time) until `count` requests for `path` arrived.
    bool WaitForRequests(const std::string& path, std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool WaitForNotifications(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Lines saying what happened (connects, registration, restarts); never a token.
    void OnEvent(std::function<void(const std::string&)> sink);
    // Runs a script: a JSON array of {"afterMs": N, "path": "/control/...",
    // "body": {...}} steps, each waiting its time after the previous one, on
    // a thread of its own. Throws when the text is not such an array.
    void RunScript(const std::string& json);

private:
    struct Route {
        Handler handler;
        Access access;
        bool prefix;
    };
    struct Answer {
        unsigned status;
        std::string body;
        int times;
    };
    struct DelayRule {
        std::string prefix;
        int ms;
        int times;
    };
    class Listeners;

    void AddBuiltInRoutes();
    void Open(std::uint16_t libraryPort);
    void Event(const std::string& line);
    std::string NewToken(const std::string& tag, std::size_t length);
    const Route* FindRoute(const std::string& method, const std::string& path) const;
    std::optional<DevCoreResponse> TakeAnswer(const DevCoreRequest& request);
    void ApplyDelay(const std::string& path);
    DevCoreResponse Serve(const DevCoreRequest& request, bool control);
    DevCoreResponse LibraryCall(const DevCoreRequest& request);
    DevCoreResponse Control(const DevCoreRequest& request);

    Options options_;
    std::atomic<std::uint16_t> libraryPort_{0};
    std::atomic<std::uint16_t> apiPort_{0};

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool down_ = false;
    bool closing_ = false;
    std::map<std::pair<std::string, std::string>, Route> routes_;
    std::map<std::pair<std::string, std::string>, std::deque<Answer>> answers_;
    std::vector<DelayRule> delays_;
    std::map<std::string, std::string> registration_;
    std::string agentId_;
    std::string resourceId_;
    std::string location_;
    std::map<std::string, std::string> globalTokens_;
    std::string token_;
    int rotations_ = 0;
    std::map<std::string, std::vector<Claim>> tokens_;
    bool lenient_ = false;
    std::map<std::string, std::deque<int>> failNext_;
    std::map<std::string, int> failAlways_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::pair<std::string, std::uint16_t>> notifications_;
    std::vector<std::string> calls_;
    int connects_ = 0;
    int reconnects_ = 0;
    std::string connectedUnit_;
    std::function<void(const std::string&)> eventSink_;

    std::mutex listenersMutex_;  // taken before mutex_, never after
    std::unique_ptr<Listeners> listeners_;
    std::vector<std::thread> helpers_;  // restarts and scripts
    std::unique_ptr<TaskService> tasks_;
    std::unique_ptr<UpdateEndpoints> updates_;
    std::unique_ptr<SyncUnit> sync_;
};

}  // namespace Zembrix::Kzp::Test
