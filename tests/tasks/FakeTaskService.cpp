/*
 * Answers task-manager HTTP requests from memory for tests, keyed by the "METHOD target" text.
 * Handle logs each request, then tries counted scripts, then persistent scripts, then built-in
 * routes that read and change the task map. One mutex guards all state. One condition variable is
 * notified on each request, add, task update and close, so AwaitCount, AwaitState and the
 * consumers long poll can wake. FakeAgentCore sits in front and repeats Handle calls while the
 * retry settings allow.
 */
#include "FakeTaskService.h"

#include <algorithm>
#include <stdexcept>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/Json.h"
#include "net/Error.h"

namespace Zembrix::Kzp::Tmgr::Fakes {
namespace {
// Every built-in route lives under this prefix; any other target gets 404 unless a script matches
// it first.
constexpr const char* kBase = "/api/task_manager/v2/";

// rfind from position 0 can only match at the start, so this is a prefix test that does not scan
// the rest of the text.
bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Splits the query at '&' and returns the value of the first pair that begins with "name=". An
// absent parameter and an empty value both give "", which the tasks route treats as no filter. For
// example, "state=started&queue=x" with "queue": the first pair misses, at moves to 14, and
// "queue=x" yields "x".
std::string Param(const std::string& query, const std::string& name) {
    const std::string key = name + "=";
    std::size_t at = 0;
    while (at < query.size()) {
        // With no later '&', find returns npos and min clamps it to the size, so the last pair
        // runs to the end and the loop stops after it.
        const std::size_t end = std::min(query.find('&', at), query.size());
        const std::string pair = query.substr(at, end - at);
        if (StartsWith(pair, key)) {
            return pair.substr(key.size());
        }
        at = end + 1;
    }
    return {};
}

// Copies the characters unchanged between the quotes.
std::string Quote(const std::string& text) {
    return "\"" + text + "\"";
}
}  // namespace

// A zero id takes the next counter value, starting at 100, and an explicit id is kept. Adding an
// id that already exists replaces the stored task. An empty uuid becomes "uuid-<id>", such as
// "uuid-100".
std::int64_t FakeTaskService::Add(StoredTask task) {
    std::lock_guard lock(mutex_);
    if (task.id == 0) {
        task.id = nextId_++;
    }
    if (task.uuid.empty()) {
        task.uuid = "uuid-" + std::to_string(task.id);
    }
    const auto id = task.id;
    tasks_[id] = std::move(task);
    // Wakes consumers long polls waiting for work and AwaitState callers.
    changed_.notify_all();
    return id;
}

// The task keeps every other StoredTask default, so it starts in "enqueued" and can be picked at
// once.
std::int64_t FakeTaskService::Enqueue(const std::string& queue, const std::string& type,
                                      const std::string& argument) {
    StoredTask task;
    task.queue = queue;
    task.type = type;
    task.argument = argument;
    return Add(std::move(task));
}

// Calling again with the same prefix appends to that prefix's queue. A count of zero or less adds
// no answers but still creates the entry. Entries keep their first-insertion order, which decides
// the winner when several prefixes match.
void FakeTaskService::Script(const std::string& prefix, Answer answer, int count) {
    std::lock_guard lock(mutex_);
    auto entry = std::find_if(scripts_.begin(), scripts_.end(), [&](const auto& e) { return e.first == prefix; });
    if (entry == scripts_.end()) {
        scripts_.emplace_back(prefix, std::deque<Answer>{});
        entry = std::prev(scripts_.end());
    }
    for (int i = 0; i < count; ++i) {
        entry->second.push_back(answer);
    }
}

// Entries are appended, so an earlier entry for an overlapping prefix keeps winning. They are
// consulted only when no counted script has an answer pending for the request.
void FakeTaskService::ScriptAlways(const std::string& prefix, Answer answer) {
    std::lock_guard lock(mutex_);
    always_.emplace_back(prefix, std::move(answer));
}

void FakeTaskService::ClearScripts() {
    std::lock_guard lock(mutex_);
    scripts_.clear();
    always_.clear();
}

void FakeTaskService::ClearAlways() {
    std::lock_guard lock(mutex_);
    always_.clear();
}

// Nothing resets closed_, so from here on a consumers request with no work answers 204 without
// waiting.
void FakeTaskService::Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

// The argument is spliced in raw and must already be JSON text. The queue shown is answerQueue
// when set, so a task can be matched under one queue and reported under another.
std::string FakeTaskService::TaskJson(const StoredTask& task) const {
    return "{\"id\":" + std::to_string(task.id) + ",\"uuid\":" + Quote(task.uuid) + ",\"type\":" + Quote(task.type) +
           ",\"queue\":" + Quote(task.answerQueue.empty() ? task.queue : task.answerQueue) + ",\"state\":" + Quote(task.state) +
           ",\"cancellable\":" + (task.cancellable ? "true" : "false") +
           ",\"assignCount\":" + std::to_string(task.assignCount) +
           ",\"maxAssignCount\":" + std::to_string(task.maxAssignCount) + ",\"argument\":" + task.argument + "}";
}

FakeTaskService::Answer FakeTaskService::Handle(const std::string& method, const std::string& target,
                                                const std::string& body) {
    std::unique_lock lock(mutex_);
    // This line, such as "PUT /api/task_manager/v2/tasks/100/started", is what the scripts, the
    // log and Count match against.
    const std::string line = method + " " + target;
    log_.push_back(line);
    // Notified on every request so that AwaitCount sees the new log line even when no task
    // changes.
    changed_.notify_all();
    // An emptied queue stays in the list but is skipped, so a later matching prefix or an always
    // entry can answer.
    for (auto& [prefix, answers] : scripts_) {
        if (!answers.empty() && StartsWith(line, prefix)) {
            // The scripted answer replaces all handling: the routes below do not run, and no task
            // state changes for this request.
            Answer answer = answers.front();
            answers.pop_front();
            return answer;
        }
    }
    for (const auto& [prefix, answer] : always_) {
        if (StartsWith(line, prefix)) {
            return answer;
        }
    }
    if (!StartsWith(target, kBase)) {
        return {404, ""};
    }
    // Leaves the resource and query, such as "tasks?state=enqueued", which are split at the first
    // '?'.
    const std::string path = target.substr(std::char_traits<char>::length(kBase));
    const std::size_t question = path.find('?');
    const std::string resource = path.substr(0, question);
    const std::string query = question == std::string::npos ? "" : path.substr(question + 1);

    if (method == "GET" && resource == "status") {
        return {200, "{}"};
    }
    // Empty filters match everything. The items come in id order because tasks_ is ordered by id.
    if (method == "GET" && resource == "tasks") {
        const std::string state = Param(query, "state");
        const std::string queue = Param(query, "queue");
        std::string items;
        for (const auto& [id, task] : tasks_) {
            if ((state.empty() || task.state == state) && (queue.empty() || task.queue == queue)) {
                items += (items.empty() ? "" : ",") + TaskJson(task);
            }
        }
        return {200, "{\"items\":[" + items + "]}"};
    }
    // Only the first queue is read. A missing or malformed body gives an empty queue and qos 0,
    // and with qos 0 pick hands out nothing. qos and queue are recorded before picking, so
    // AskedQos and ConsumesOf count requests that get no work.
    if (method == "POST" && resource == "consumers") {
        rapidjson::Document document;
        document.Parse(body.c_str());
        std::string queue;
        int qos = 0;
        if (document.IsObject() && document.HasMember("queues") && document["queues"].IsArray() &&
            !document["queues"].Empty() && document["queues"][0].IsString()) {
            queue = document["queues"][0].GetString();
        }
        if (document.IsObject() && document.HasMember("qos") && document["qos"].IsInt()) {
            qos = document["qos"].GetInt();
        }
        qos_.push_back(qos);
        consumedQueues_.push_back(queue);
        // Hands out up to qos enqueued tasks of the queue in id order. Each is moved to "assigned"
        // with assignCount raised before it is serialized, so the answer shows the new values. For
        // example, qos 2 with tasks 100, 101 and 102 enqueued gives 100 and 101, and 102 stays
        // enqueued.
        auto pick = [&] {
            std::string items;
            int given = 0;
            for (auto& [id, task] : tasks_) {
                if (given < qos && task.queue == queue && task.state == "enqueued") {
                    task.state = "assigned";
                    ++task.assignCount;
                    items += (items.empty() ? "" : ",") + TaskJson(task);
                    ++given;
                }
            }
            return items;
        };
        std::string items = pick();
        if (items.empty() && !closed_) {
            // wait_for releases the mutex while waiting, so Add, the PUT routes and Close can run
            // on other threads. The predicate re-runs pick on each wake, and it gives up after
            // longPoll_ (20 ms unless set).
            changed_.wait_for(lock, longPoll_, [&] {
                items = pick();
                return !items.empty() || closed_;
            });
        }
        if (items.empty()) {
            return {204, ""};
        }
        return {200, "{\"items\":[" + items + "]}"};
    }
    // stoll throws on an id that is not numeric, and the exception leaves Handle. An action other
    // than started or completed, or none at all, changes nothing but still answers 204. A
    // completion stores the raw request body.
    if (method == "PUT" && StartsWith(resource, "tasks/")) {
        const std::string rest = resource.substr(6);
        const std::size_t slash = rest.find('/');
        const std::int64_t id = std::stoll(rest.substr(0, slash));
        const std::string action = slash == std::string::npos ? "" : rest.substr(slash + 1);
        auto found = tasks_.find(id);
        if (found == tasks_.end()) {
            return {404, ""};
        }
        if (action == "started") {
            found->second.state = "started";
        } else if (action == "completed") {
            found->second.state = "completed";
            found->second.completion = body;
        }
        // Lets AwaitState callers waiting for "started" or "completed" re-check.
        changed_.notify_all();
        return {204, ""};
    }
    // Heartbeats never ask for cancellation unless a script answers instead.
    if (method == "POST" && resource == "heartbeats") {
        return {200, "{\"mustCancel\":false}"};
    }
    // Only queue and type are taken from the body. The argument stays "{}", and the state stays
    // "enqueued".
    if (method == "POST" && resource == "tasks") {
        StoredTask task;
        task.id = nextId_++;
        task.uuid = "uuid-" + std::to_string(task.id);
        rapidjson::Document document;
        document.Parse(body.c_str());
        if (document.IsObject() && document.HasMember("queue") && document["queue"].IsString()) {
            task.queue = document["queue"].GetString();
        }
        if (document.IsObject() && document.HasMember("type") && document["type"].IsString()) {
            task.type = document["type"].GetString();
        }
        tasks_[task.id] = task;
        return {201, TaskJson(task)};
    }
    return {404, ""};
}

// at throws std::out_of_range for an unknown id.
FakeTaskService::StoredTask FakeTaskService::Get(std::int64_t id) const {
    std::lock_guard lock(mutex_);
    return tasks_.at(id);
}

// Returns a copy so that the caller reads it without holding the lock.
std::vector<std::string> FakeTaskService::Log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::size_t FakeTaskService::Count(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(log_.begin(), log_.end(), [&](const std::string& line) { return StartsWith(line, prefix); }));
}

// Recounts the matching log lines on each wake and returns true once the count is reached, or
// false when the timeout passes first.
bool FakeTaskService::AwaitCount(const std::string& prefix, std::size_t count,
                                 std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [&](const std::string& line) {
                   return StartsWith(line, prefix);
               })) >= count;
    });
}

// False when the task does not exist or does not reach the state before the timeout.
bool FakeTaskService::AwaitState(std::int64_t id, const std::string& state, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        const auto found = tasks_.find(id);
        return found != tasks_.end() && found->second.state == state;
    });
}

std::vector<int> FakeTaskService::AskedQos() const {
    std::lock_guard lock(mutex_);
    return qos_;
}

std::size_t FakeTaskService::ConsumesOf(const std::string& queue) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(consumedQueues_.begin(), consumedQueues_.end(), queue));
}

// Headers are stored under their own mutex, apart from the service's. Each attempt calls Handle
// again, so a counted script for the prefix is used up one answer per attempt, with no pause
// between attempts.
FakeAgentCore::Response FakeAgentCore::SendRequest(Verb verb, const std::string& target, const Headers& headers,
                                                   std::string body, const Net::RetrySettings& retry) {
    {
        std::lock_guard lock(headersMutex_);
        lastHeaders_ = headers;
    }
    for (std::size_t attempt = 0;; ++attempt) {
        const auto answer = service->Handle(std::string(boost::beast::http::to_string(verb)), target, body);
        // Version 11 is Beast's encoding of HTTP/1.1.
        Response response(static_cast<boost::beast::http::status>(answer.status), 11);
        response.body() = answer.body;
        // Any 2xx, such as the 204 from the PUT routes, is returned at once without consulting the
        // retry settings.
        if (answer.status / 100 == 2) {
            return response;
        }
        if (!retry.callback) {
            return response;
        }
        // The retry decision gets the failed response as an HTTP error together with the
        // zero-based attempt number.
        const Net::HTTPError error(response);
        if (!retry.IsRetryAllowed(error, attempt)) {
            return response;
        }
    }
}

// Returns a copy taken under the headers lock.
std::map<std::string, std::string> FakeAgentCore::LastHeaders() const {
    std::lock_guard lock(headersMutex_);
    return lastHeaders_;
}

}  // namespace Zembrix::Kzp::Tmgr::Fakes
