#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "FakeTulvonProxy.h"
#include "modules/Module.h"

namespace Zembrix::Kzp::Tmgr::Fakes {

// A small stateful task service: tasks with state and assign counts, the
// consumers long poll, started/completed/heartbeats and the unfinished-task
// queries. Statuses can be scripted per request prefix ("PUT /api/.../started").
class FakeTaskService {
public:
    struct StoredTask {
        std::int64_t id = 0;
        std::string uuid;
        std::string type;
        std::string queue;
        std::string answerQueue;  // the queue named in answers, when it differs
        std::string state = "enqueued";
        std::string argument = "{}";  // JSON text
        std::int32_t assignCount = 0;
        std::int32_t maxAssignCount = 0;
        bool cancellable = true;
        std::string completion;  // body of the completion
    };
    struct Answer {
        unsigned status = 200;
        std::string body;
    };

    // Adds a task in `state`; returns its id.
    std::int64_t Add(StoredTask task);
    std::int64_t Enqueue(const std::string& queue, const std::string& type, const std::string& argument = "{}");
    // The next `count` requests whose "METHOD target" starts with `prefix` get `answer`.
    void Script(const std::string& prefix, Answer answer, int count = 1);
    // Every request whose "METHOD target" starts with `prefix` gets `answer` until cleared.
    void ScriptAlways(const std::string& prefix, Answer answer);
    void ClearScripts();
    // Drops the answers given until cleared; counted ones stay.
    void ClearAlways();
    // A consumers request with nothing to hand out waits up to this long (real time).
    void SetLongPoll(std::chrono::milliseconds wait) { longPoll_ = wait; }

    Answer Handle(const std::string& method, const std::string& target, const std::string& body);

    StoredTask Get(std::int64_t id) const;
    std::vector<std::string> Log() const;
    std::size_t Count(const std::string& prefix) const;
    // Blocks (real time, up to `timeout`) until `count` requests start with `prefix`.
    bool AwaitCount(const std::string& prefix, std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Blocks until the task reaches `state`.
    bool AwaitState(std::int64_t id, const std::string& state,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Qos values the consumers requests asked for, in order.
    std::vector<int> AskedQos() const;
    // Consumers requests that named `queue` first.
    std::size_t ConsumesOf(const std::string& queue) const;
    // Ends every long poll in progress and makes later ones answer at once.
    void Close();

private:
    std::string TaskJson(const StoredTask& task) const;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::int64_t, StoredTask> tasks_;
    std::int64_t nextId_ = 100;
    std::vector<std::pair<std::string, std::deque<Answer>>> scripts_;
    std::vector<std::pair<std::string, Answer>> always_;
    std::vector<std::string> log_;
    std::vector<int> qos_;
    std::vector<std::string> consumedQueues_;
    std::chrono::milliseconds longPoll_{20};
    bool closed_ = false;
};

// The agent-core link as the task manager uses it: relayed requests go to the
// fake service, with the retry decision asked like the real sender asks it.
class FakeAgentCore : public Test::FakeTulvonProxy {
public:
    FakeTaskService* service = nullptr;
    std::string agentId = "agent-1";
    std::string resourceId = "res-1";

    Response SendRequest(Verb verb, const std::string& target, const Headers& headers, std::string body,
                         const Net::RetrySettings& retry) override;
    std::string GetAuthorizationToken(bool) override { return "token"; }
    std::string GetAgentId() override { return agentId; }
    std::string GetResourceId(bool) override { return resourceId; }
    std::map<std::string, std::string> LastHeaders() const;

private:
    mutable std::mutex headersMutex_;
    Headers lastHeaders_;
};

}  // namespace Zembrix::Kzp::Tmgr::Fakes
