/*
 * Fakes a local core process for tests: two loopback HTTP listeners, a library port and an API
 * port, hand every request to Dispatch, which logs it, may hold it, checks the bearer token and
 * answers from a scripted answer queue or a route handler. The test steers everything through the
 * /control/ routes or the matching C++ setters. All mutable state lives under mutex_, and every
 * change notifies changed_ so that WaitUntil, WaitForRequests and held requests wake up. Restart
 * and RunScript run on helper threads that the destructor joins. listenersMutex_ serializes
 * opening and closing the sockets and is always taken before mutex_.
 */
#include "DevCore.h"

#include <algorithm>
#include <cctype>
#include <random>
#include <stdexcept>

#include <boost/beast/http.hpp>

#include "JsonFields.h"
#include "common/Json.h"
#include "common/UrlUtils.h"
#include "net/HTTPSession.h"
#include "net/TCPListener.h"

// The control API (JSON bodies; every answer is JSON):
//   GET  /control/state           ports, ids, token, rotations, connects, reconnects,
//                                 registration, notifications, library calls
//   GET  /control/requests        the request log; ?path=<path> keeps one path
//   POST /control/registration    {"server": "...", ...}: string members; "" or null removes
//   POST /control/answer          {"method","path","status","body","times"}: a fixed answer
//   POST /control/answer/clear    {"path"}
//   POST /control/token/rotate    {"length"}: a new bearer token -> {"token"}
//   POST /control/token/mint      {"claims": [{"issuer","service","audience","role"}], "length"} -> {"token"}
//   POST /control/verify          {"lenient": bool}
//   POST /control/fail            {"function","code","times"}: scripted library failures
//   POST /control/delay           {"prefix","ms","times"}: held answers
//   POST /control/restart         {"downMs"}: down now, back after downMs on a new API port
//   POST /control/set             {"agentId","resourceId","location","globalTokens": {scope: token}}
//   ... /control/tasks...         the task service's (TaskService.cpp)
//   GET/POST /control/update      standby, BitLocker, update reference (UpdateEndpoints.h)
//   GET  /control/sync_unit       the sync unit's kept reports (SyncUnit.h)

namespace Zembrix::Kzp::Test {

namespace http = boost::beast::http;

namespace {

using namespace DevCoreJson;

// Enough for a few long polls beside the short calls on each port.
constexpr std::uint8_t kThreadsPerPort = 8;
// A core left running (or benchmarked) must not grow without end: past this
// many records the older half goes.
constexpr std::size_t kRecordLimit = 20000;

// Caps a record vector. Once it passes 20000 entries, the oldest 10000 are erased, so at 20001
// entries the newest 10001 remain. It is called after each push, so a log never holds more than
// 20001 entries. It needs random-access iterators.
template <class Records>
void Trim(Records& records) {
    if (records.size() > kRecordLimit) {
        records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(kRecordLimit / 2));
    }
}

// Scans the headers in order and compares names without regard to case, returning the first match.
// A missing header and an empty one both give an empty string.
std::string FindHeader(const std::vector<std::pair<std::string, std::string>>& headers, const std::string& name) {
    for (const auto& [key, value] : headers) {
        if (EqualsNoCase(key, name)) {
            return value;
        }
    }
    return {};
}

// If text is shorter than prefix, the compare covers the whole text and differs, so the result is
// false. An empty prefix matches every path, which makes a delay rule with prefix "" hold every
// recorded request.
bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Builds the library's error shape. code2 carries the buffer size a caller would need when
// LibraryCall scripts code 11, and is 0 otherwise. text1 and text2 are always empty.
DevCoreResponse LibraryError(int code, const std::string& message, int code2 = 0) {
    return DevCoreResponse::Json(WriteJson([&](Writer& w) {
        w.StartObject();
        w.Key("error");
        w.StartObject();
        Put(w, "code", code);
        Put(w, "code2", code2);
        Put(w, "message", message);
        Put(w, "text1", std::string());
        Put(w, "text2", std::string());
        w.EndObject();
        w.EndObject();
    }));
}

// The success shape for library getters: a single "text" member.
DevCoreResponse LibraryText(const std::string& text) {
    return DevCoreResponse::Json(WriteJson([&](Writer& w) {
        w.StartObject();
        Put(w, "text", text);
        w.EndObject();
    }));
}

// One shared empty-object success answer, copied into each response that returns it.
const DevCoreResponse kLibraryOk = DevCoreResponse::Json("{}");

}  // namespace

// --- messages ---

std::string DevCoreRequest::Header(const std::string& name) const { return FindHeader(headers, name); }

// Splits the query on '&' and URL-decodes each key, returning the decoded value of the first key
// equal to name. A key without '=' yields an empty value, and so does a missing key. The <= bound
// also visits an empty trailing segment; for "a=1&b" and name "b", the second pass takes "b" with
// no '=' and returns "". An empty query runs once on "" and stops.
std::string DevCoreRequest::Param(const std::string& name) const {
    std::size_t position = 0;
    while (position <= query.size()) {
        auto end = query.find('&', position);
        if (end == std::string::npos) {
            end = query.size();
        }
        const std::string pair = query.substr(position, end - position);
        const auto equals = pair.find('=');
        if (UrlDecode(pair.substr(0, equals)) == name) {
            return equals == std::string::npos ? std::string() : UrlDecode(pair.substr(equals + 1));
        }
        position = end + 1;
    }
    return {};
}

// Recorded requests use the same case-insensitive first-match lookup as live requests.
std::string DevCore::RecordedRequest::Header(const std::string& name) const { return FindHeader(headers, name); }

DevCoreResponse DevCoreResponse::Json(std::string body, unsigned status) {
    DevCoreResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

// Used by Serve to return exception text as plain text with status 400 or 500.
DevCoreResponse DevCoreResponse::Text(unsigned status, std::string body) {
    DevCoreResponse response;
    response.status = status;
    response.body = std::move(body);
    response.contentType = "text/plain";
    return response;
}

// --- sockets ---

class DevCore::Listeners {
public:
    // The library listener keeps the port it is given. The API listener is bound to port 0 again
    // and again until it lands on a port that is neither the previous API port nor the library
    // port. A test that reconnects after a restart must therefore look up the API port anew.
    Listeners(DevCore& core, std::uint16_t libraryPort, std::uint16_t formerApiPort) : core_(core) {
        library_ = Make(libraryPort);
        // A restarted core must be found elsewhere: never the former API port.
        do {
            // Releases the rejected listener before the next try, so only one candidate API
            // listener exists at a time.
            api_.reset();
            api_ = Make(0);
        } while (api_->GetPort() == formerApiPort || api_->GetPort() == library_->GetPort());
    }
    // Stops the library listener first, then the API listener.
    ~Listeners() {
        library_->Stop();
        api_->Stop();
    }
    std::uint16_t LibraryPort() const { return library_->GetPort(); }
    std::uint16_t ApiPort() const { return api_->GetPort(); }

private:
    // Binds to loopback only, with kThreadsPerPort threads per port. Each accepted socket becomes
    // an HTTPSession that calls Serve. Both ports share Serve, so every route answers on either
    // port and routing depends only on the path.
    std::unique_ptr<Net::TCPListener> Make(std::uint16_t port) {
        auto listener = std::make_unique<Net::TCPListener>(
            "127.0.0.1", port, kThreadsPerPort, [this](boost::asio::ip::tcp::socket socket) {
                return Net::HTTPSession::Create(std::move(socket),
                                                [this](Net::StringRequest request) { return Serve(request); });
            });
        listener->Start();
        return listener;
    }

    // Translates a Beast request into a DevCoreRequest. The path is the target before '?' and the
    // query is what follows it. Headers are copied in order, duplicates included. The body is
    // moved out because only the version and keep-alive flag are read afterwards.
    Net::StringResponse Serve(Net::StringRequest& request) {
        DevCoreRequest in;
        in.method = std::string(request.method_string());
        in.target = std::string(request.target());
        const auto question = in.target.find('?');
        in.path = in.target.substr(0, question);
        in.query = question == std::string::npos ? std::string() : in.target.substr(question + 1);
        for (const auto& field : request) {
            in.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        in.body = std::move(request.body());
        // Runs on a listener thread. A delay rule blocks this thread for its whole hold, which is
        // why each port gets several threads.
        const DevCoreResponse out = core_.Dispatch(in);

        Net::StringResponse response;
        response.version(request.version());
        response.result(out.status);
        // Handler headers are set after the content type, so a handler that sets Content-Type
        // replaces the default.
        response.set(http::field::content_type, out.contentType);
        for (const auto& [name, value] : out.headers) {
            response.set(name, value);
        }
        response.body() = out.body;
        response.keep_alive(request.keep_alive());
        // Sets Content-Length from the body copied in just before.
        response.prepare_payload();
        return response;
    }

    DevCore& core_;
    std::unique_ptr<Net::TCPListener> library_;
    std::unique_ptr<Net::TCPListener> api_;
};

// --- life ---

DevCore::DevCore(Options options)
    : options_(std::move(options)), agentId_(options_.agentId), resourceId_(options_.resourceId) {
    // Only non-empty values are seeded, matching SetRegistration's rule that an empty value means
    // "absent".
    if (!options_.server.empty()) {
        registration_["server"] = options_.server;
    }
    if (!options_.timezone.empty()) {
        registration_["timezone"] = options_.timezone;
    }
    // The tag "t0" marks the starting token. Rotation n uses "t<n>", and the default length adds
    // 32 hex digits, so "dct0-" plus 32 gives 37 characters.
    token_ = NewToken("t0", 0);
    // Built-in routes go in first. AddRoute overwrites an equal method and path, so a service can
    // replace one of these by registering the same key.
    AddBuiltInRoutes();
    tasks_ = std::make_unique<TaskService>(*this);
    tasks_->Register();
    updates_ = std::make_unique<UpdateEndpoints>(*this);
    updates_->Register();
    sync_ = std::make_unique<SyncUnit>(*this);
    sync_->Register();
    // Open writes listeners_, which GoDown, ComeBack and the destructor also touch, and they all
    // hold listenersMutex_.
    std::lock_guard lock(listenersMutex_);
    Open(options_.port);
}

// Sets closing_ and down_ under mutex_ before joining. Restart and RunScript then add no helpers,
// a helper waiting out its pause returns, a helper reaching ComeBack backs out, and held requests
// and WaitUntil callers wake. The helpers are swapped out and joined without mutex_ held, because
// they need it to finish.
DevCore::~DevCore() {
    std::vector<std::thread> helpers;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        down_ = true;
        helpers.swap(helpers_);
    }
    changed_.notify_all();
    for (auto& helper : helpers) {
        helper.join();
    }
    std::lock_guard lock(listenersMutex_);
    // Sockets close only after every helper has ended, so no helper can reopen them afterwards.
    listeners_.reset();
}

// The caller must hold listenersMutex_. The current API port is passed in so the new API port
// differs from it. The library port is read back from the listener, so a requested port of 0
// becomes the bound port, and ComeBack reopens on that same port.
void DevCore::Open(std::uint16_t libraryPort) {
    listeners_ = std::make_unique<Listeners>(*this, libraryPort, apiPort_.load());
    libraryPort_ = listeners_->LibraryPort();
    apiPort_ = listeners_->ApiPort();
}

// The address the library side connects to: the library port, never the API port.
std::string DevCore::Endpoint() const { return "127.0.0.1:" + std::to_string(LibraryPort()); }

// Does nothing if already down. down_ is set and announced before the sockets close, so requests
// held by ApplyDelay and callers of WaitUntil return at once instead of running out their
// timeouts.
void DevCore::GoDown() {
    std::lock_guard listenersLock(listenersMutex_);
    if (!listeners_) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        down_ = true;
    }
    changed_.notify_all();
    listeners_.reset();
    Event("down: both ports closed");
}

// Does nothing if the listeners are open or the core is closing. It reopens the library on the
// port it had before, and Listeners picks a fresh API port. down_ is cleared before Open, so
// handlers see the core as up as soon as the sockets accept.
void DevCore::ComeBack() {
    std::lock_guard listenersLock(listenersMutex_);
    if (listeners_) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (closing_) {
            return;
        }
        down_ = false;
    }
    Open(LibraryPort());
    Event("back: library on 127.0.0.1:" + std::to_string(LibraryPort()) + ", HTTP API on 127.0.0.1:" +
          std::to_string(ApiPort()));
}

// Returns at once. A helper thread goes down, waits down milliseconds, then comes back. The wait
// ends early when closing_ turns true, and then the helper returns without reopening. Each call
// adds a helper that is joined only by the destructor.
void DevCore::Restart(std::chrono::milliseconds down) {
    std::lock_guard lock(mutex_);
    if (closing_) {
        return;
    }
    helpers_.emplace_back([this, down] {
        GoDown();
        {
            std::unique_lock lock(mutex_);
            // wait_for with a predicate returns true only when closing_ became true. A timeout
            // returns false, and the helper goes on to reopen.
            if (changed_.wait_for(lock, down, [this] { return closing_; })) {
                return;
            }
        }
        // An Open failure, such as the library port having been taken meanwhile, is reported as an
        // event rather than ending the thread with an exception.
        try {
            ComeBack();
        } catch (const std::exception& e) {
            Event(std::string("could not come back: ") + e.what());
        }
    });
}

bool DevCore::IsUp() const {
    std::lock_guard lock(mutex_);
    return !down_;
}

void DevCore::OnEvent(std::function<void(const std::string&)> sink) {
    std::lock_guard lock(mutex_);
    eventSink_ = std::move(sink);
}

// Copies the sink under the lock and calls it after releasing the lock. A sink can therefore call
// back into DevCore, for example StateJson, without deadlocking on the non-recursive mutex_.
void DevCore::Event(const std::string& line) {
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard lock(mutex_);
        sink = eventSink_;
    }
    if (sink) {
        sink(line);
    }
}

// --- routing ---

void DevCore::AddRoute(const std::string& method, const std::string& path, Handler handler, Access access,
                       bool prefix) {
    // A second route with the same method and path replaces the first.
    std::lock_guard lock(mutex_);
    routes_[{method, path}] = Route{std::move(handler), access, prefix};
}

// The caller must hold mutex_. An exact method and path match wins outright. Otherwise, among
// prefix routes of the same method, the longest prefix that starts the path wins. For POST
// /qmb/qmb_connect_sso there is no exact route, so "/qmb/" is chosen. Ties of equal length cannot
// happen, because two different prefixes of equal length cannot both start one path.
const DevCore::Route* DevCore::FindRoute(const std::string& method, const std::string& path) const {
    if (const auto exact = routes_.find({method, path}); exact != routes_.end()) {
        return &exact->second;
    }
    // The longest prefix route wins.
    const Route* best = nullptr;
    std::size_t bestLength = 0;
    for (const auto& [key, route] : routes_) {
        if (route.prefix && key.first == method && StartsWith(path, key.second) && key.second.size() >= bestLength) {
            best = &route;
            bestLength = key.second.size();
        }
    }
    return best;
}

// Answers are keyed by method and query-free path. The front answer of the queue is served. A
// counted answer loses one use per hit and is popped at zero, while an answer with times <= 0
// stays. Example: a queue of a 2-time answer then a permanent one serves the first twice, then the
// permanent one from then on.
std::optional<DevCoreResponse> DevCore::TakeAnswer(const DevCoreRequest& request) {
    std::lock_guard lock(mutex_);
    const auto found = answers_.find({request.method, request.path});
    if (found == answers_.end() || found->second.empty()) {
        return std::nullopt;
    }
    Answer& answer = found->second.front();
    DevCoreResponse response = DevCoreResponse::Json(answer.body, answer.status);
    if (answer.times > 0 && --answer.times == 0) {
        found->second.pop_front();
    }
    return response;
}

// Takes the first matching rule in insertion order, not the longest prefix. A use is counted
// before the hold starts, and times <= 0 holds every match. Waiting releases mutex_, so other
// requests proceed, and a hold ends early once down_ is set. Example: prefix "/api/", 500 ms,
// times 1 holds the next /api/ request for 500 ms and removes the rule.
void DevCore::ApplyDelay(const std::string& path) {
    std::unique_lock lock(mutex_);
    const auto rule = std::find_if(delays_.begin(), delays_.end(),
                                   [&](const DelayRule& r) { return StartsWith(path, r.prefix); });
    if (rule == delays_.end()) {
        return;
    }
    const auto hold = std::chrono::milliseconds(rule->ms);
    if (rule->times > 0 && --rule->times == 0) {
        delays_.erase(rule);
    }
    changed_.wait_for(lock, hold, [this] { return down_; });
}

// Control requests are neither recorded nor delayed. A test's own control calls therefore never
// count toward WaitForRequests, and no delay rule can hold them.
DevCoreResponse DevCore::Dispatch(const DevCoreRequest& request) {
    const bool control = StartsWith(request.path, "/control/");
    if (!control) {
        {
            std::lock_guard lock(mutex_);
            // The request is recorded and announced before its hold, so WaitForRequests returns
            // while the request is still held. This lets a test act during a slow answer.
            requests_.push_back({request.method, request.target, request.headers, request.body});
            Trim(requests_);
        }
        changed_.notify_all();
        ApplyDelay(request.path);
    }
    DevCoreResponse response = Serve(request, control);
    // Only /api/ traffic is reported as an event, with the final status.
    if (StartsWith(request.path, "/api/")) {
        Event(request.method + " " + request.path + " -> " + std::to_string(response.status));
    }
    return response;
}

// Method and path decide the handler and the access rule under mutex_. An unrouted path defaults
// to Bearer, so it gets 401 without the token and 404 only with it. Control and /qmb/ paths stay
// open even without a route. The token must equal "Bearer " plus the current token, so a
// rotated-out token fails at once. The handler is copied so that it runs after the lock is
// released, because handlers take mutex_ themselves.
DevCoreResponse DevCore::Serve(const DevCoreRequest& request, bool control) {
    Handler handler;
    Access access = Access::Bearer;
    {
        std::lock_guard lock(mutex_);
        if (const Route* route = FindRoute(request.method, request.path)) {
            handler = route->handler;
            access = route->access;
        } else if (control || StartsWith(request.path, "/qmb/")) {
            access = Access::Open;
        }
        if (access == Access::Bearer && request.Header("Authorization") != "Bearer " + token_) {
            return DevCoreResponse::Json(R"({"error":"unauthorized"})", 401);
        }
    }
    // A scripted answer comes after the token check but before the handler lookup. It can
    // therefore answer a path that has no route.
    if (auto answer = TakeAnswer(request)) {
        return *answer;
    }
    if (!handler) {
        return DevCoreResponse::Json(R"({"error":"not found"})", 404);
    }
    // std::invalid_argument from body parsing or validation becomes 400 with its message. Any
    // other exception becomes 500.
    try {
        return handler(request);
    } catch (const std::invalid_argument& e) {
        return DevCoreResponse::Text(400, e.what());
    } catch (const std::exception& e) {
        return DevCoreResponse::Text(500, e.what());
    }
}

// Runs the change under mutex_ and notifies after unlocking. The callback must not call anything
// that takes mutex_.
void DevCore::Change(const std::function<void()>& change) {
    {
        std::lock_guard lock(mutex_);
        change();
    }
    changed_.notify_all();
}

// ready is evaluated with mutex_ held, so it must not lock mutex_. The wait ends early if the core
// goes down, and then the result is false even if ready holds. A timeout returns ready's current
// value.
bool DevCore::WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return down_ || ready(); });
    return !down_ && ready();
}

// --- built-in routes ---

void DevCore::AddBuiltInRoutes() {
    // Locks because control calls can change registration_ at any time. The units route reads only
    // options_, which never changes after construction.
    AddRoute("GET", "/api/agent/v1/registration", [this](const DevCoreRequest&) {
        std::lock_guard lock(mutex_);
        return DevCoreResponse::Json(WriteJson([&](Writer& w) {
            w.StartObject();
            for (const auto& [name, value] : registration_) {
                Put(w, name.c_str(), value);
            }
            w.EndObject();
        }));
    });
    AddRoute("GET", "/api/agent/v1/units", [this](const DevCoreRequest&) {
        return DevCoreResponse::Json(WriteJson([&](Writer& w) {
            w.StartArray();
            w.StartObject();
            Put(w, "name", options_.unit);
            w.Key("external");
            w.Bool(false);
            w.Key("instances");
            w.StartArray();
            w.StartObject();
            Put(w, "state", std::string("running"));
            w.EndObject();
            w.EndArray();
            w.EndObject();
            w.EndArray();
        }));
    });
    AddRoute("GET", "/api/agent/v1/env", [](const DevCoreRequest&) { return DevCoreResponse::Json("{}"); });
    AddRoute("GET", "/api/pqs/resources", [this](const DevCoreRequest&) {
        std::lock_guard lock(mutex_);
        return DevCoreResponse::Json(WriteJson([&](Writer& w) {
            w.StartObject();
            w.Key("data");
            w.StartArray();
            w.StartObject();
            Put(w, "id", resourceId_);
            w.EndObject();
            w.EndArray();
            w.EndObject();
        }));
    });
    // The catch-all routes for the library and control APIs are prefix routes, so exact routes and
    // longer prefixes added by the services take precedence in FindRoute.
    AddRoute(
        "POST", "/qmb/", [this](const DevCoreRequest& request) { return LibraryCall(request); }, Access::Open,
        true);
    AddRoute(
        "GET", "/control/", [this](const DevCoreRequest& request) { return Control(request); }, Access::Open, true);
    AddRoute(
        "POST", "/control/", [this](const DevCoreRequest& request) { return Control(request); }, Access::Open,
        true);
}

// The function name is the path after "/qmb/". The body is parsed before locking. The lambda
// builds the answer under mutex_ and fills event, which is emitted only after unlocking. Every
// call is logged in calls_, including failed and unknown ones.
DevCoreResponse DevCore::LibraryCall(const DevCoreRequest& request) {
    const std::string function = request.path.substr(std::string("/qmb/").size());
    const rapidjson::Document body = ParseObjectBody(request.body);
    std::string event;
    DevCoreResponse response = [&] {
        std::lock_guard lock(mutex_);
        calls_.push_back(function);
        Trim(calls_);
        // What a getter would answer, so that a scripted "buffer too small"
        // can say how much the text takes.
        std::optional<std::string> text;
        if (function == "qmb_client_get_server_location") {
            // With no location set, the loopback API port is reported, so after a restart a client
            // reading it finds the new port.
            text = location_.empty() ? "127.0.0.1:" + std::to_string(ApiPort()) : location_;
        } else if (function == "qmb_client_get_server_id") {
            text = agentId_;
        } else if (function == "qmb_client_get_auth_token") {
            text = token_;
        } else if (function == "qmb_client_get_global_auth_token") {
            const std::string scope = String(body, "argument");
            const auto found = globalTokens_.find(scope);
            // A scope without a set token gets a made-up token "devcore-upstream-<scope>", or
            // "devcore-upstream-none" when the argument is empty.
            text = found != globalTokens_.end() ? found->second
                                                : "devcore-upstream-" + (scope.empty() ? std::string("none") : scope);
        }
        int code = 0;
        // An always-failure script takes precedence over a counted one. A counted script loses one
        // entry per call.
        if (const auto always = failAlways_.find(function); always != failAlways_.end()) {
            code = always->second;
        } else if (const auto next = failNext_.find(function); next != failNext_.end() && !next->second.empty()) {
            code = next->second.front();
            next->second.pop_front();
        }
        if (code != 0) {
            // Example: with agent id "abc" and code 11, code2 is 4, the text length plus a
            // terminator. Non-getters and other codes report 0.
            const int needed = code == 11 && text ? static_cast<int>(text->size() + 1) : 0;
            return LibraryError(code, "scripted failure of " + function, needed);
        }
        if (text) {
            return LibraryText(*text);
        }
        // Counts connects and remembers the unit sent in the body, an empty string if none.
        if (function == "qmb_connect_sso") {
            ++connects_;
            connectedUnit_ = String(body, "unit");
            event = "library connected (unit " + connectedUnit_ + ")";
            return kLibraryOk;
        }
        if (function == "qmb_client_reconnect") {
            ++reconnects_;
            event = "library reconnected";
            return kLibraryOk;
        }
        if (function == "qmb_client_notify_unit_ready") {
            const std::string host = String(body, "host");
            // A missing port reads as -1 and is rejected with 400, like any value outside
            // 0..65535. Port 0 is accepted.
            const auto port = Integer(body, "port", -1);
            if (port < 0 || port > 65535) {
                throw std::invalid_argument("port must be 0..65535");
            }
            notifications_.emplace_back(host, static_cast<std::uint16_t>(port));
            event = "unit ready: REST server on " + host + ":" + std::to_string(port);
            return kLibraryOk;
        }
        if (function == "qmb_client_verify_auth_token") {
            // Only tokens from MintToken are known. The bearer token from RotateToken is not in
            // tokens_, so verifying it gives error 9.
            const auto found = tokens_.find(String(body, "token"));
            if (found == tokens_.end()) {
                return LibraryError(9, "token is not valid");
            }
            return DevCoreResponse::Json(WriteJson([&](Writer& w) {
                w.StartObject();
                w.Key("claims");
                w.StartArray();
                for (const auto& claim : found->second) {
                    w.StartObject();
                    Put(w, "issuer", claim.issuer);
                    Put(w, "service", claim.service);
                    Put(w, "audience", claim.audience);
                    Put(w, "role", claim.role);
                    w.EndObject();
                }
                w.EndArray();
                w.Key("lenient");
                w.Bool(lenient_);
                w.EndObject();
            }));
        }
        // The 404 status keeps an unknown function apart from a scripted failure, which is
        // answered with the default status.
        return DevCoreResponse::Json(R"({"error":{"code":1,"message":"unknown function"}})", 404);
    }();
    // Notified after every call so that waiters on connects, notifications or calls see the
    // change.
    changed_.notify_all();
    if (!event.empty()) {
        Event(event);
    }
    return response;
}

// --- control ---

DevCoreResponse DevCore::Control(const DevCoreRequest& request) {
    // tasks and sync_unit requests go to their services before the method check, so those services
    // handle GET and POST themselves. Here GET serves only state and requests, and every other
    // control needs a POST body parsed as a JSON object.
    const std::string name = request.path.substr(std::string("/control/").size());
    if (name == "tasks" || StartsWith(name, "tasks/")) {
        return tasks_->Control(request);
    }
    if (name == "sync_unit") {
        return sync_->Control(request);
    }
    if (request.method == "GET") {
        if (name == "state") {
            return DevCoreResponse::Json(StateJson());
        }
        if (name == "requests") {
            // The filter matches the query-free target exactly. An empty or missing ?path returns
            // the whole log.
            const std::string path = request.Param("path");
            const auto list = path.empty() ? Requests() : Requests(path);
            return DevCoreResponse::Json(WriteJson([&](Writer& w) {
                w.StartArray();
                for (const auto& r : list) {
                    w.StartObject();
                    Put(w, "method", r.method);
                    Put(w, "target", r.target);
                    w.Key("headers");
                    w.StartArray();
                    for (const auto& [key, value] : r.headers) {
                        w.StartArray();
                        PutString(w, key);
                        PutString(w, value);
                        w.EndArray();
                    }
                    w.EndArray();
                    Put(w, "body", r.body);
                    w.EndObject();
                }
                w.EndArray();
            }));
        }
        return DevCoreResponse::Json(R"({"error":"no such control"})", 404);
    }

    const rapidjson::Document body = ParseObjectBody(request.body);
    const auto tokenAnswer = [](const std::string& token) {
        return DevCoreResponse::Json(WriteJson([&](Writer& w) {
            w.StartObject();
            Put(w, "token", token);
            w.EndObject();
        }));
    };
    // null is stored as "", which SetRegistration treats as removal, so null and "" both remove a
    // member. A non-string member throws before anything changes, so a bad body leaves the
    // registration untouched.
    if (name == "registration") {
        std::map<std::string, std::string> members;
        for (const auto& member : body.GetObject()) {
            const std::string key(member.name.GetString(), member.name.GetStringLength());
            if (member.value.IsNull()) {
                members[key] = "";
            } else if (member.value.IsString()) {
                members[key] = std::string(member.value.GetString(), member.value.GetStringLength());
            } else {
                throw std::invalid_argument(key + " must be a string or null");
            }
        }
        SetRegistration(members);
    } else if (name == "answer") {
        // status defaults to 200. times defaults to 0, which makes the answer permanent.
        const auto status = Integer(body, "status", 200);
        if (status < 100 || status > 999) {
            throw std::invalid_argument("status must be 100..999");
        }
        SetAnswer(String(body, "method", "GET"), String(body, "path"), static_cast<unsigned>(status),
                  String(body, "body"), static_cast<int>(Integer(body, "times", 0)));
    } else if (name == "answer/clear") {
        // Removes the answer queues for this path under every method.
        ClearAnswers(String(body, "path"));
    } else if (name == "token/rotate") {
        // A negative or missing length becomes 0, which means the default length.
        return tokenAnswer(RotateToken(static_cast<std::size_t>(std::max(0LL, Integer(body, "length", 0)))));
    } else if (name == "token/mint") {
        std::vector<Claim> claims;
        if (const auto* list = Member(body, "claims"); list != nullptr) {
            if (!list->IsArray()) {
                throw std::invalid_argument("claims must be an array");
            }
            for (const auto& claim : list->GetArray()) {
                if (!claim.IsObject()) {
                    throw std::invalid_argument("a claim must be an object");
                }
                claims.push_back({String(claim, "issuer"), String(claim, "service"), String(claim, "audience"),
                                  String(claim, "role")});
            }
        }
        // Without "claims" the token is minted with an empty claim list and still verifies.
        return tokenAnswer(MintToken(claims, static_cast<std::size_t>(std::max(0LL, Integer(body, "length", 0)))));
    } else if (name == "verify") {
        const auto* lenient = Member(body, "lenient");
        // Anything other than a JSON true, including a missing member, turns lenient verification
        // off.
        SetLenientVerify(lenient != nullptr && lenient->IsBool() && lenient->GetBool());
    } else if (name == "fail") {
        // Defaults are code 1 and times 1. A negative times fails every call, and 0 clears the
        // function's scripts.
        FailNext(String(body, "function"), static_cast<int>(Integer(body, "code", 1)),
                 static_cast<int>(Integer(body, "times", 1)));
    } else if (name == "delay") {
        // ms 0, the default, removes the rule for the prefix. times 0 holds every matching
        // request.
        Delay(String(body, "prefix"), static_cast<int>(Integer(body, "ms", 0)),
              static_cast<int>(Integer(body, "times", 0)));
    } else if (name == "restart") {
        // A negative downMs becomes 0. This answer goes out before the core goes down, because the
        // helper thread does the work.
        Restart(std::chrono::milliseconds(std::max(0LL, Integer(body, "downMs", 0))));
    } else if (name == "set") {
        // Only members that are present change. Absent ones keep their values.
        if (auto value = OptString(body, "agentId")) {
            SetAgentId(*value);
        }
        if (auto value = OptString(body, "resourceId")) {
            SetResourceId(*value);
        }
        if (auto value = OptString(body, "location")) {
            SetLocation(*value);
        }
        if (const auto* tokens = Member(body, "globalTokens"); tokens != nullptr) {
            if (!tokens->IsObject()) {
                throw std::invalid_argument("globalTokens must be an object");
            }
            for (const auto& member : tokens->GetObject()) {
                if (!member.value.IsString()) {
                    throw std::invalid_argument("a global token must be a string");
                }
                SetGlobalToken(member.name.GetString(), member.value.GetString());
            }
        }
    } else {
        return DevCoreResponse::Json(R"({"error":"no such control"})", 404);
    }
    return DevCoreResponse::Json("{}");
}

// Empty values erase keys and others set them. The resulting server is read inside the same
// change, so the event matches the state it produced.
void DevCore::SetRegistration(const std::map<std::string, std::string>& members) {
    std::string server;
    Change([&] {
        for (const auto& [key, value] : members) {
            if (value.empty()) {
                registration_.erase(key);
            } else {
                registration_[key] = value;
            }
        }
        const auto found = registration_.find("server");
        server = found == registration_.end() ? std::string() : found->second;
    });
    Event(server.empty() ? "registration: no backend address" : "registration: backend address " + server);
}

// A counted answer is inserted before the first permanent one, so counted answers are served in
// the order added and ahead of the permanent one. A new permanent answer replaces the old
// permanent one. Example: permanent A, then B with times 1, then C with times 2 gives [B, C, A]: B
// once, C twice, then A on every later request.
void DevCore::SetAnswer(const std::string& method, const std::string& path, unsigned status, std::string body,
                        int times) {
    Change([&] {
        auto& queue = answers_[{method, path}];
        // A permanent answer comes after the counted ones.
        if (times > 0) {
            const auto firstPermanent =
                std::find_if(queue.begin(), queue.end(), [](const Answer& a) { return a.times <= 0; });
            queue.insert(firstPermanent, Answer{status, std::move(body), times});
        } else {
            queue.erase(std::remove_if(queue.begin(), queue.end(), [](const Answer& a) { return a.times <= 0; }),
                        queue.end());
            queue.push_back(Answer{status, std::move(body), 0});
        }
    });
}

void DevCore::ClearAnswers(const std::string& path) {
    Change([&] {
        for (auto it = answers_.begin(); it != answers_.end();) {
            // erase returns the following element, so the loop advances correctly whether or not
            // it erases.
            it = it->first.second == path ? answers_.erase(it) : std::next(it);
        }
    });
}

// Builds "dc" + tag + "-" followed by random hex digits. Length 0 adds 32 digits; with tag "t1"
// that gives 5 + 32 = 37 characters. A length above 0 is the total length, prefix included, and
// resize cuts a shorter request: length 3 with tag "t1" gives "dct". Each thread seeds its own
// generator once.
std::string DevCore::NewToken(const std::string& tag, std::size_t length) {
    static constexpr char kHex[] = "0123456789abcdef";
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::string token = "dc" + tag + "-";
    const std::size_t size = length > 0 ? length : token.size() + 32;
    while (token.size() < size) {
        token.push_back(kHex[random() % 16]);
    }
    token.resize(size);
    return token;
}

// The counter and the token change in one step, so a reader never sees a new count with an old
// token. The event reports the length, never the token.
std::string DevCore::RotateToken(std::size_t length) {
    std::string token;
    int rotations = 0;
    Change([&] {
        rotations = ++rotations_;
        token_ = NewToken("t" + std::to_string(rotations), length);
        token = token_;
    });
    Event("token rotated (rotation " + std::to_string(rotations) + ", " + std::to_string(token.size()) +
          " characters)");
    return token;
}

std::string DevCore::CurrentToken() const {
    std::lock_guard lock(mutex_);
    return token_;
}

int DevCore::Rotations() const {
    std::lock_guard lock(mutex_);
    return rotations_;
}

// Draws until the token differs from every minted one. Minted tokens and their claims stay until
// the core is destroyed.
std::string DevCore::MintToken(const std::vector<Claim>& claims, std::size_t length) {
    std::string token;
    Change([&] {
        do {
            token = NewToken("m", length);
        } while (tokens_.count(token) != 0);
        tokens_[token] = claims;
    });
    return token;
}

void DevCore::SetLenientVerify(bool lenient) {
    Change([&] { lenient_ = lenient; });
}

// Both earlier scripts for the function are dropped first. A negative times fails every call, a
// positive one queues that many failures, and 0 only clears. Example: code 11 with times 2 fails
// the next two calls, and the third succeeds.
void DevCore::FailNext(const std::string& function, int code, int times) {
    Change([&] {
        failAlways_.erase(function);
        failNext_.erase(function);
        if (times < 0) {
            failAlways_[function] = code;
        } else if (times > 0) {
            failNext_[function].assign(static_cast<std::size_t>(times), code);
        }
    });
}

// Keeps at most one rule per prefix. ms <= 0 only removes, and a replaced rule moves to the end,
// behind older rules in ApplyDelay's first-match order.
void DevCore::Delay(const std::string& prefix, int ms, int times) {
    Change([&] {
        delays_.erase(std::remove_if(delays_.begin(), delays_.end(),
                                     [&](const DelayRule& r) { return r.prefix == prefix; }),
                      delays_.end());
        if (ms > 0) {
            delays_.push_back({prefix, ms, times});
        }
    });
}

std::string DevCore::AgentId() const {
    std::lock_guard lock(mutex_);
    return agentId_;
}

void DevCore::SetAgentId(const std::string& id) {
    Change([&] { agentId_ = id; });
}

void DevCore::SetResourceId(const std::string& id) {
    Change([&] { resourceId_ = id; });
}

void DevCore::SetLocation(const std::string& location) {
    Change([&] { location_ = location; });
}

// Overrides the made-up value LibraryCall returns for this scope.
void DevCore::SetGlobalToken(const std::string& scope, const std::string& token) {
    Change([&] { globalTokens_[scope] = token; });
}

// --- records ---

std::vector<DevCore::RecordedRequest> DevCore::Requests() const {
    // Returns a copy, so the caller can read it without holding the lock.
    std::lock_guard lock(mutex_);
    return requests_;
}

// Compares the target without its query to path exactly, so "/a" does not match "/a/b".
std::vector<DevCore::RecordedRequest> DevCore::Requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> matching;
    for (const auto& request : requests_) {
        if (request.target.substr(0, request.target.find('?')) == path) {
            matching.push_back(request);
        }
    }
    return matching;
}

std::vector<std::pair<std::string, std::uint16_t>> DevCore::Notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
}

std::vector<std::string> DevCore::Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

int DevCore::ConnectCount() const {
    std::lock_guard lock(mutex_);
    return connects_;
}

int DevCore::ReconnectCount() const {
    std::lock_guard lock(mutex_);
    return reconnects_;
}

std::string DevCore::ConnectedUnit() const {
    std::lock_guard lock(mutex_);
    return connectedUnit_;
}

// Writes one consistent snapshot under mutex_. The token is included only when asked for. calls
// lists every library call kept since the last trim, in order.
std::string DevCore::StateJson(bool withToken) const {
    std::lock_guard lock(mutex_);
    return WriteJson([&](Writer& w) {
        w.StartObject();
        Put(w, "unit", options_.unit);
        Put(w, "connectedUnit", connectedUnit_);
        Put(w, "agentId", agentId_);
        Put(w, "resourceId", resourceId_);
        Put(w, "libraryPort", LibraryPort());
        Put(w, "apiPort", ApiPort());
        w.Key("up");
        w.Bool(!down_);
        if (withToken) {
            Put(w, "token", token_);
        }
        Put(w, "rotations", rotations_);
        Put(w, "connects", connects_);
        Put(w, "reconnects", reconnects_);
        w.Key("lenientVerify");
        w.Bool(lenient_);
        w.Key("registration");
        w.StartObject();
        for (const auto& [name, value] : registration_) {
            Put(w, name.c_str(), value);
        }
        w.EndObject();
        w.Key("notifications");
        w.StartArray();
        for (const auto& [host, port] : notifications_) {
            w.StartObject();
            Put(w, "host", host);
            Put(w, "port", port);
            w.EndObject();
        }
        w.EndArray();
        w.Key("calls");
        w.StartArray();
        for (const auto& call : calls_) {
            PutString(w, call);
        }
        w.EndArray();
        w.EndObject();
    });
}

// Recounts the matching query-free targets on each wake-up. Recording happens before any hold, so
// requests still being held count. Unlike WaitUntil, it does not end early when the core goes
// down. It returns false on timeout.
bool DevCore::WaitForRequests(const std::string& path, std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const auto& r) {
                   return r.target.substr(0, r.target.find('?')) == path;
               })) >= count;
    });
}

// True once at least count unit-ready notifications have arrived, or false at timeout.
bool DevCore::WaitForNotifications(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return notifications_.size() >= count; });
}

// --- scripts ---

void DevCore::RunScript(const std::string& json) {
    // Parses and checks every step before running any, so a malformed script throws
    // std::invalid_argument and nothing runs. Steps run in order on a helper thread. Each step
    // waits afterMs after the previous step, not after the start.
    struct Step {
        long long afterMs;
        DevCoreRequest request;
    };
    rapidjson::Document document;
    document.Parse(json.data(), json.size());
    if (document.HasParseError() || !document.IsArray()) {
        throw std::invalid_argument("a script is a JSON array of steps");
    }
    std::vector<Step> steps;
    for (const auto& entry : document.GetArray()) {
        if (!entry.IsObject()) {
            throw std::invalid_argument("a script step is an object");
        }
        Step step;
        // Negative delays become 0. The method defaults to POST, and the target has no query.
        step.afterMs = std::max(0LL, Integer(entry, "afterMs", 0));
        step.request.method = String(entry, "method", "POST");
        step.request.path = String(entry, "path");
        step.request.target = step.request.path;
        // Only control paths are allowed. Dispatch therefore neither records nor delays script
        // steps, and they skip the token check.
        if (!StartsWith(step.request.path, "/control/")) {
            throw std::invalid_argument("a script step calls the control API: " + step.request.path);
        }
        if (const auto* body = Member(entry, "body"); body != nullptr) {
            rapidjson::StringBuffer buffer;
            // The step body is written back out as JSON text, the form a control handler parses.
            Writer writer(buffer);
            body->Accept(writer);
            step.request.body.assign(buffer.GetString(), buffer.GetSize());
        }
        steps.push_back(std::move(step));
    }
    std::lock_guard lock(mutex_);
    if (closing_) {
        return;
    }
    // The steps move into the thread. The closing_ check above, under the same lock, stops a
    // helper from being added after the destructor has taken the list.
    helpers_.emplace_back([this, steps = std::move(steps)] {
        for (const auto& step : steps) {
            {
                std::unique_lock lock(mutex_);
                // Closing ends the script between steps. A step already dispatched runs to
                // completion.
                if (changed_.wait_for(lock, std::chrono::milliseconds(step.afterMs), [this] { return closing_; })) {
                    return;
                }
            }
            const auto response = Dispatch(step.request);
            // A failed step is reported as an event and the script goes on with the next step.
            if (response.status != 200) {
                Event("script step " + step.request.path + " failed: " + std::to_string(response.status) + " " +
                      response.body);
            }
        }
    });
}

}  // namespace Zembrix::Kzp::Test
