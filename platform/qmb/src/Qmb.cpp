// The library's entry points: each one goes to the in-process backend while a
// state is attached, and to the loopback backend otherwise.
#include <mutex>

#include "Internal.h"

namespace Qmb::Detail {

namespace {

// Every field is read and written only under `mutex`. Attached() hands out copies of `attached`,
// so a state stays alive for a call in progress even if it is replaced meanwhile.
struct Settings {
    std::mutex mutex;
    std::string unitName;
    qmb_log_level level = QMB_LOG_INFO;
    qmb_log_function function = nullptr;
    void* context = nullptr;
    std::shared_ptr<Fake::State> attached;
};

Settings& Global() {
    // Never destroyed: a late call from another thread at exit must not
    // find it gone.
    static auto* settings = new Settings;
    return *settings;
}

// Called only after the lock is released, so the log callback may call back into these functions
// without blocking on the non-recursive mutex.
void Hand(qmb_log_function function, void* context, const std::string& line) {
    if (function != nullptr) {
        function(line.c_str(), context);
    }
}

}  // namespace

// Returns a copy of the shared pointer, which is empty when nothing is attached. The entry points
// test it to choose the backend.
std::shared_ptr<Fake::State> Attached() {
    auto& global = Global();
    std::lock_guard lock(global.mutex);
    return global.attached;
}

std::string UnitName() {
    auto& global = Global();
    std::lock_guard lock(global.mutex);
    return global.unitName;
}

void Log(qmb_log_level level, const std::string& line) {
    auto& global = Global();
    qmb_log_function function = nullptr;
    void* context = nullptr;
    {
        std::lock_guard lock(global.mutex);
        // Lines more verbose than the set level are dropped. With the default QMB_LOG_INFO, a
        // QMB_LOG_DEBUG line is discarded before the callback is read.
        if (level > global.level) {
            return;
        }
        function = global.function;
        context = global.context;
    }
    Hand(function, context, line);
}

// Same as Log but skips the level check, so lines through Fake::Log always reach the callback.
void LogAlways(const std::string& line) {
    auto& global = Global();
    qmb_log_function function = nullptr;
    void* context = nullptr;
    {
        std::lock_guard lock(global.mutex);
        function = global.function;
        context = global.context;
    }
    Hand(function, context, line);
}

}  // namespace Qmb::Detail

namespace Qmb::Fake {

void Attach(std::shared_ptr<State> state) {
    auto& global = Detail::Global();
    std::lock_guard lock(global.mutex);
    // Passing an empty pointer detaches, and later calls go to the loopback backend again.
    global.attached = std::move(state);
}

void Log(const std::string& line) { Detail::LogAlways(line); }

}  // namespace Qmb::Fake

using namespace Qmb::Detail;

extern "C" {

qmb_error_t* qmb_set_unit_name(const char* unit_name) {
    if (auto fake = Attached()) {
        // The attached fake sees the call first and can fail it. A null name reaches the fake as
        // "" and is then still rejected below. On success the name is also stored here, because
        // the loopback backend sends it on connect and reconnect.
        if (auto* error = FakeBackend::Configure(*fake, "qmb_set_unit_name", unit_name ? unit_name : "", -1, -1)) {
            return error;
        }
    }
    if (unit_name == nullptr) {
        return MakeError(kInvalidArgument, "unit name must not be null");
    }
    auto& global = Global();
    std::lock_guard lock(global.mutex);
    global.unitName = unit_name;
    return nullptr;
}

qmb_error_t* qmb_set_log_level(qmb_log_level level) {
    if (auto fake = Attached()) {
        // -1 marks the integer arguments that this call does not use.
        if (auto* error = FakeBackend::Configure(*fake, "qmb_set_log_level", {}, static_cast<int>(level), -1)) {
            return error;
        }
    }
    if (level < QMB_LOG_ERROR || level > QMB_LOG_DEBUG) {
        return MakeError(kInvalidArgument, "unknown log level", std::to_string(static_cast<int>(level)));
    }
    auto& global = Global();
    std::lock_guard lock(global.mutex);
    global.level = level;
    return nullptr;
}

qmb_error_t* qmb_set_log_function(qmb_log_function function, void* context) {
    if (auto fake = Attached()) {
        // The fake receives only whether a function was given, as 1 or 0; the function and its
        // context stay here.
        if (auto* error = FakeBackend::Configure(*fake, "qmb_set_log_function", {}, -1, function != nullptr)) {
            return error;
        }
    }
    auto& global = Global();
    std::lock_guard lock(global.mutex);
    global.function = function;
    global.context = context;
    return nullptr;
}

qmb_error_t* qmb_connect_sso(qmb_client_t** out) {
    // Checked before either backend, so neither needs to handle a null out.
    if (out == nullptr) {
        return MakeError(kInvalidArgument, "out must not be null");
    }
    if (auto fake = Attached()) {
        return FakeBackend::Connect(*fake, out);
    }
    return LoopbackBackend::Connect(out);
}

namespace {

// The text getters: the attached fake's answer, else the agent core's.
qmb_error_t* GetText(qmb_client_t* client, const char* function, const char* argument, char* buffer, size_t size,
                     size_t* needed) {
    // The fake backend gets no client; only the loopback backend reads the handle's endpoint.
    if (client == nullptr) {
        return MakeError(kInvalidArgument, "client must not be null");
    }
    if (auto fake = Attached()) {
        return FakeBackend::GetText(*fake, function, argument, buffer, size, needed);
    }
    return LoopbackBackend::GetText(client, function, argument, buffer, size, needed);
}

}  // namespace

qmb_error_t* qmb_client_get_server_location(qmb_client_t* client, char* buffer, size_t size, size_t* needed) {
    // With no argument, the loopback backend sends JSON null for "argument".
    return GetText(client, "qmb_client_get_server_location", nullptr, buffer, size, needed);
}

qmb_error_t* qmb_client_get_server_id(qmb_client_t* client, char* buffer, size_t size, size_t* needed) {
    return GetText(client, "qmb_client_get_server_id", nullptr, buffer, size, needed);
}

qmb_error_t* qmb_client_get_auth_token(qmb_client_t* client, const char* argument, char* buffer, size_t size,
                                       size_t* needed) {
    return GetText(client, "qmb_client_get_auth_token", argument, buffer, size, needed);
}

qmb_error_t* qmb_client_get_global_auth_token(qmb_client_t* client, const char* scope, char* buffer, size_t size,
                                              size_t* needed) {
    return GetText(client, "qmb_client_get_global_auth_token", scope, buffer, size, needed);
}

qmb_error_t* qmb_client_verify_auth_token(qmb_client_t* client, const char* token, size_t length,
                                          qmb_claim_callback callback, void* context) {
    if (client == nullptr) {
        return MakeError(kInvalidArgument, "client must not be null");
    }
    // A null token with length 0 is allowed and checked as an empty token.
    if (token == nullptr && length != 0) {
        return MakeError(kInvalidArgument, "token must not be null");
    }
    if (auto fake = Attached()) {
        return FakeBackend::Verify(*fake, token, length, callback, context);
    }
    return LoopbackBackend::Verify(client, token, length, callback, context);
}

qmb_error_t* qmb_client_notify_unit_ready(qmb_client_t* client, const char* host, uint16_t port) {
    if (client == nullptr) {
        return MakeError(kInvalidArgument, "client must not be null");
    }
    if (host == nullptr) {
        return MakeError(kInvalidArgument, "host must not be null");
    }
    if (auto fake = Attached()) {
        return FakeBackend::Notify(*fake, host, port);
    }
    return LoopbackBackend::Notify(client, host, port);
}

qmb_error_t* qmb_client_reconnect(qmb_client_t* client) {
    if (client == nullptr) {
        return MakeError(kInvalidArgument, "client must not be null");
    }
    if (auto fake = Attached()) {
        return FakeBackend::Reconnect(*fake);
    }
    return LoopbackBackend::Reconnect(client);
}

qmb_error_t* qmb_client_destroy(qmb_client_t* client) {
    // The handle is released whatever the backend says, so that a caller's
    // deleter never leaks it.
    std::unique_ptr<qmb_client_t> owned(client);
    // The unique_ptr deletes the handle on return, after the fake has seen a still-valid pointer.
    // A null client deletes nothing.
    if (auto fake = Attached()) {
        return FakeBackend::Destroy(*fake, client);
    }
    // On the loopback path nothing is sent to the agent core, and releasing the handle always
    // succeeds.
    return nullptr;
}

}  // extern "C"
