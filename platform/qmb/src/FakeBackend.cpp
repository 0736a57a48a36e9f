// The in-process backend: every call reads and writes the attached state.
#include <cstring>
#include <mutex>

#include "Internal.h"

namespace Qmb::Detail::FakeBackend {

namespace {

// Records the call and takes its scripted failure, if any. Holds no lock;
// the caller holds the state's.
qmb_error_t* Enter(Fake::State& state, const std::string& function) {
    // The call is recorded before any failure is chosen, so calls also lists calls that failed.
    state.calls.push_back(function);
    // A permanent failure wins over a scripted one and leaves the failNext queue untouched.
    if (const auto always = state.failAlways.find(function); always != state.failAlways.end()) {
        return MakeError(always->second, "scripted failure of " + function);
    }
    // Each queued code is used once, and an empty queue counts as no failure: a queue {5, 9} fails
    // the next two calls with 5, then 9.
    if (const auto next = state.failNext.find(function); next != state.failNext.end() && !next->second.empty()) {
        const int code = next->second.front();
        next->second.pop_front();
        return MakeError(code, "scripted failure of " + function);
    }
    return nullptr;
}

// A scripted code for a getter: "buffer too small" must say what the text
// takes, so that the caller's second call can succeed.
qmb_error_t* AdjustGetterFailure(qmb_error_t* error, const std::string& text, std::size_t* needed) {
    // Other codes pass through unchanged; only buffer-too-small is rebuilt, so that needed and
    // code2 carry the real size.
    if (error == nullptr || error->code != QMB_ERR_BUFFER_TOO_SMALL) {
        return error;
    }
    qmb_error_free(error);
    return TooSmall(text, needed);
}

}  // namespace

qmb_error_t* Configure(Fake::State& state, const char* function, const std::string& unitName, int logLevel,
                       int logFunctionSet) {
    std::lock_guard lock(state.mutex);
    if (auto* error = Enter(state, function)) {
        return error;
    }
    // All three setters come here; only the unit-name call changes unitName, and a negative
    // logLevel or logFunctionSet leaves that field alone.
    if (std::strcmp(function, "qmb_set_unit_name") == 0) {
        state.unitName = unitName;
    }
    if (logLevel >= 0) {
        state.logLevel = logLevel;
    }
    if (logFunctionSet >= 0) {
        state.logFunctionSet = logFunctionSet != 0;
    }
    return nullptr;
}

qmb_error_t* Connect(Fake::State& state, qmb_client_t** out) {
    {
        std::lock_guard lock(state.mutex);
        if (auto* error = Enter(state, "qmb_connect_sso")) {
            return error;
        }
        // Reachability is checked only after the scripted failures, so a scripted code takes
        // precedence over kUnreachable.
        if (!state.reachable) {
            return MakeError(kUnreachable, "agent core is not reachable");
        }
        // The count grows only on success; the handle is allocated after the lock is released.
        ++state.connectCount;
    }
    *out = new qmb_client_t{};
    return nullptr;
}

qmb_error_t* GetText(Fake::State& state, const char* function, const char* argument, char* buffer,
                     std::size_t size, std::size_t* needed) {
    std::string text;
    std::lock_guard lock(state.mutex);
    const std::string name = function;
    if (name == "qmb_client_get_server_location") {
        text = state.serverLocation;
    } else if (name == "qmb_client_get_server_id") {
        text = state.serverId;
    } else if (name == "qmb_client_get_auth_token") {
        text = state.authToken;
    } else {
        // For the global-token getter, a null scope is looked up as the empty scope.
        const auto found = state.globalTokens.find(argument != nullptr ? argument : "");
        if (found == state.globalTokens.end()) {
            // For an unknown scope a scripted failure still takes precedence over kNotFound, whose
            // text1 carries the scope.
            if (auto* error = Enter(state, name)) {
                return error;
            }
            return MakeError(kNotFound, "no token for this scope", argument != nullptr ? argument : "");
        }
        text = found->second;
    }
    // For a known text the scripted failure is taken after the text is chosen, so a
    // buffer-too-small can report the size that the text needs.
    if (auto* error = AdjustGetterFailure(Enter(state, name), text, needed)) {
        return error;
    }
    return PutText(text, buffer, size, needed);
}

qmb_error_t* Verify(Fake::State& state, const char* token, std::size_t length, qmb_claim_callback callback,
                    void* context) {
    std::vector<Fake::Claim> claims;
    bool lenient = false;
    {
        std::lock_guard lock(state.mutex);
        if (auto* error = Enter(state, "qmb_client_verify_auth_token")) {
            return error;
        }
        // The token is read as exactly length bytes, so it need not be zero-terminated.
        const auto found = state.tokens.find(std::string(token != nullptr ? token : "", length));
        if (found == state.tokens.end()) {
            return MakeError(QMB_ERR_TOKEN_INVALID, "token is not valid");
        }
        // Copying the claims and the mode lets the check below run on a snapshot while other
        // threads change the state.
        claims = found->second;
        lenient = state.lenientVerify;
    }
    // Outside the lock: a callback may call the library again.
    return JudgeClaims(claims, lenient, callback, context);
}

qmb_error_t* Notify(Fake::State& state, const char* host, std::uint16_t port) {
    std::lock_guard lock(state.mutex);
    if (auto* error = Enter(state, "qmb_client_notify_unit_ready")) {
        return error;
    }
    // The notification is recorded only when no scripted failure applies.
    state.notifications.emplace_back(host, port);
    return nullptr;
}

qmb_error_t* Reconnect(Fake::State& state) {
    std::lock_guard lock(state.mutex);
    if (auto* error = Enter(state, "qmb_client_reconnect")) {
        return error;
    }
    // As in Connect, a scripted failure takes precedence over the reachability check.
    if (!state.reachable) {
        return MakeError(kUnreachable, "agent core is not reachable");
    }
    ++state.reconnectCount;
    return nullptr;
}

qmb_error_t* Destroy(Fake::State& state, qmb_client_t* client) {
    std::lock_guard lock(state.mutex);
    // A null handle succeeds without recording a call or taking a scripted failure.
    if (client == nullptr) {
        return nullptr;
    }
    return Enter(state, "qmb_client_destroy");
}

}  // namespace Qmb::Detail::FakeBackend
