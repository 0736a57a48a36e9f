// In-process backend of the stand-in client library, for tests.
//
// While a state is attached, every qmb_* call of this process reads and
// writes it directly instead of talking to a development agent core. Without
// an attached state the library uses its loopback backend: the environment
// variable QMB_ENDPOINT ("127.0.0.1:<port>") names the development agent
// core, and every call is one short HTTP exchange with it (a refused
// connection is the agent core being down).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Qmb::Fake {

// One role claim of a token, in the order the library reports it.
struct Claim {
    std::string issuer;
    std::string service;
    std::string audience;
    std::string role;
};

struct State {
    std::mutex mutex;  // every call of the library holds it while it reads or writes

    // Connection.
    bool reachable = true;  // false: connect and reconnect fail (the agent core is down)
    int connectCount = 0;
    int reconnectCount = 0;

    // What the library was configured with.
    std::string unitName;
    int logLevel = -1;
    bool logFunctionSet = false;

    // Answers of the text getters.
    std::string serverLocation = "127.0.0.1:80";
    std::string serverId = "fake-agent-id";
    std::string authToken = "fake-token";
    std::map<std::string, std::string> globalTokens;  // scope ("" for none) -> token

    // Token verification: token -> its claims. A token not in the table is
    // rejected with code 9. Lenient mode reports success for any token in
    // the table whatever the callback answers (a library that does not look
    // at the callbacks' results).
    std::map<std::string, std::vector<Claim>> tokens;
    bool lenientVerify = false;

    // Scripted failures: function name (for example "qmb_connect_sso") -> the
    // codes that its next calls fail with, one code per call.
    std::map<std::string, std::deque<int>> failNext;
    // Failing for ever: function name -> code.
    std::map<std::string, int> failAlways;

    // Readiness notifications received (host, port).
    std::vector<std::pair<std::string, std::uint16_t>> notifications;

    // Every call, by function name, in order.
    std::vector<std::string> calls;

    // Lines given to the library's log function would be emitted by the
    // library; a test can make it log one with Qmb::Fake::Log.
};

// Attaches the state to the library (replacing any other); null detaches.
void Attach(std::shared_ptr<State> state);

// Makes the library hand `line` to the log function that was set.
void Log(const std::string& line);

}  // namespace Qmb::Fake
