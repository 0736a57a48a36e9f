/*
 * Links the agent to the local agent core through the Qmb client library and relays HTTP requests
 * to it as a module. Initialize configures the library, connects with retries, reads the core's
 * location, builds the HTTP sender and opens the identity cache. Start then fetches the resource
 * and agent identifiers and, unless built without it, polls registration until a backend address
 * appears; only then does it mark the module ready. Every relayed request goes through
 * SendPrepared, which adds the host and a bearer token, plus the resource id for playbook calls,
 * and resends once with a fresh token on a 401. Finish sets a stop flag that, together with the
 * dispatcher's stopped state, cuts waits and retries short and makes later sends answer with a
 * local 504.
 */
#include "agentcore/TulvonProxy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include "agentcore/QmbClient.h"
#include "agentcore/UnitState.h"
#include "common/CacheFile.h"
#include "common/FileUtils.h"
#include "common/Json.h"
#include "common/JsonHelpers.h"
#include "common/StringUtils.h"
#include "common/UrlUtils.h"
#include "common/WaitClock.h"
#include "configuration/Configuration.h"
#include "configuration/HTTPLogSettings.h"
#include "configuration/UnitInfo.h"
#include "logger/Log.h"
#include "logger/ScopeTracer.h"
#include "net/Error.h"

namespace Zembrix::Kzp {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

constexpr const char* kChannel = "TulvonProxy";
constexpr const char* kQmbChannel = "Qmb";

// Bounds both the connect loop and the ready-notification loop. Measured from the first try, a
// failure at or after 180 s is rethrown instead of retried.
constexpr auto kConnectWindow = 180s;
constexpr auto kConnectPause = 1s;
constexpr auto kRegistrationPollPause = 5s;
// How soon a wait notices that the agent is stopping: nothing notifies the
// module of that before its Finish, so long waits look at it in slices.
constexpr auto kStopCheckSlice = 100ms;
// An attempt number above 9 ends the default retries. The wait before a retry is 2 to the attempt
// number in seconds, with the exponent capped at 6: attempt 0 waits 1 s, attempt 3 waits 8 s, and
// attempts from 6 on wait 64 s.
constexpr std::size_t kDefaultRetryLimit = 9;
constexpr std::size_t kDefaultRetryMaxExponent = 6;

constexpr const char* kRegistrationTarget = "/api/agent/v1/registration";
constexpr const char* kUnitsTarget = "/api/agent/v1/units";
constexpr const char* kEnvTarget = "/api/agent/v1/env";
constexpr const char* kResourcesTarget = "/api/pqs/resources";
// Only requests whose target starts with this prefix get the X-Resource-Id header in SendPrepared.
constexpr const char* kPlaybookCallPrefix = "/api/monitoring/v1/playbook/call/";
// Reason phrase of the local 504 answer that SkippedAfterStop builds instead of sending.
constexpr const char* kStopReason = "Request received after STOP signal";

QmbConfig ReadQmbConfig() { return Configuration::Get().GetSetting<QmbConfig>(); }

// Maps the configured library log level to the logger's severity. Debug, and any value the switch
// does not list, fall through to debug.
SeverityLevel SeverityOf(QmbLogLevel level) {
    switch (level) {
        case QmbLogLevel::error:
            return error;
        case QmbLogLevel::warning:
            return warning;
        case QmbLogLevel::info:
            return info;
        case QmbLogLevel::debug:
            break;
    }
    return debug;
}

// Any 2xx code counts: 204 passes, while 199 and 300 do not.
bool IsSuccessful(unsigned status) { return status >= 200 && status <= 299; }

// Joins the pairs in the form's iteration order as key=value, separated by '&', with both sides
// encoded. An empty form gives an empty string, but SendRequest skips the body entirely in that
// case.
std::string FormBody(const TulvonProxyInterface::Form& form) {
    std::string body;
    for (const auto& [key, value] : form) {
        if (!body.empty()) {
            body.push_back('&');
        }
        // Form values must not be able to add fields or end the body early:
        // "&", "=" and "?" are escaped too.
        body += UrlEncodeUnreserved(key) + "=" + UrlEncodeUnreserved(value);
    }
    return body;
}

// The cache holds the agent's identities: only the agent's own user may read
// it. Creating the file empty before the cache writes it keeps the mode, since
// the cache rewrites the file in place. An existing file is changed through a
// descriptor that did not follow a link: a link planted at the name must not
// make the agent restrict whatever file it points to (the cache's own write
// refuses the link as well).
void RestrictCacheFile(const char* path) {
    // O_EXCL makes the create fail with EEXIST rather than open a file already at the name. A
    // newly made file therefore has owner-only read and write from its first moment.
    const int created = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (created >= 0) {
        ::close(created);
        return;
    }
    // Any other create failure, or a failed open or restriction below, ends in a single warning
    // carrying the errno of the step that failed.
    if (errno == EEXIST) {
        // O_NONBLOCK: a FIFO at the name must not hold the open.
        const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            // The result is zero on success or an errno value, which is copied into errno for the
            // warning below.
            const int failure = Utils::RestrictRegularFile(fd, S_IRUSR | S_IWUSR);
            ::close(fd);
            if (failure == 0) {
                return;
            }
            errno = failure;
        }
    }
    KZP_LOG(kChannel, warning) << "Couldn't restrict access to " << path << ": " << std::strerror(errno);
}

// Turns a null handle from a call that reported success into a Qmb::Error, so Connect retries it
// like any failed connect.
[[noreturn]] void ThrowNoConnection() {
    qmb_error_t noConnection{-1, 0, "client library returned no connection", nullptr, nullptr};
    throw Qmb::Error(noConnection);
}

}  // namespace

// Called by Initialize before Connect. It names the unit to the library and sets the library's log
// level by casting the configured value. It also routes each library log line to the Qmb channel
// at the matching severity.
void ConfigureQmbLib(const std::string& unitName, const QmbConfig& config) {
    Qmb::Detail::ThrowIfError(qmb_set_unit_name(unitName.c_str()));
    Qmb::Detail::ThrowIfError(qmb_set_log_level(static_cast<qmb_log_level>(config.log_level)));
    const SeverityLevel severity = SeverityOf(config.log_level);
    Qmb::SetLogFunction([severity](const std::string& line) { KZP_LOG(kQmbChannel, severity) << line; });
}

// Waits for registration, like CreateTulvonProxy.
TulvonProxy::TulvonProxy() : TulvonProxy(WAIT_REGISTRATION) {}

TulvonProxy::TulvonProxy(WAIT_REGISTRATION_FLAG flag) : waitRegistration_(flag) {}

TulvonProxy::~TulvonProxy() = default;

// ---------------------------------------------------------------- lifecycle

bool TulvonProxy::Initialize(const ModuleDispatcher& dispatcher) {
    ScopeTracer tracer(debug, "TulvonProxy::Initialize", kChannel);
    // Stored first so that StopRequested can see the dispatcher's stop state during the connect
    // below.
    dispatcher_.emplace(dispatcher);
    try {
        // Any exception in this setup, including the connect window running out, is logged as
        // fatal and makes Initialize return false.
        ConfigureQmbLib(UnitInfo::GetInstance().GetUnitName(), ReadQmbConfig());
        Connect();
        if (!client_) {
            // The agent is stopping: it will start no module, and every
            // operation of this one answers without the agent core.
            KZP_LOG(kChannel, info) << "STOP signal received. Aborting connect to tulvon.";
            return true;
        }
        // The order matters: the sender is built from the location read here, and the cache must
        // be open before Start reads identifiers.
        RefreshTulvonLocation();
        InitHTTPSender();
        OpenResourceCache();
        // The lock is held while the environment is read, so GetProxySettings never copies
        // half-set settings.
        std::lock_guard lock(proxySettingsMutex_);
        if (!proxySettings_.TrySetupFromEnvironment()) {
            KZP_LOG(kChannel, debug) << "Proxy settings config not present on this system.";
        }
        return true;
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, fatal) << e.what();
        return false;
    }
}

// Retries once a second until one of three things happens: a handle arrives, a stop is seen, or a
// failure comes 180 s or more after the first try. On a stop it returns with client_ still empty.
// The pause comes before the window check, so the final failure is rethrown only after one more
// wait.
void TulvonProxy::Connect() {
    WaitClock& clock = WaitClock::Get();
    const auto started = clock.Now();
    for (;;) {
        try {
            qmb_client_t* handle = nullptr;
            Qmb::Detail::ThrowIfError(qmb_connect_sso(&handle));
            if (!handle) {
                ThrowNoConnection();
            }
            client_ = std::make_unique<Qmb::Client>(handle);
            return;
        } catch (const Qmb::Error& e) {
            KZP_LOG(kChannel, warning) << "Could not connect to tulvon: " << e.what();
            if (!WaitUnlessStopped(kConnectPause)) {
                return;
            }
            if (clock.Now() - started >= kConnectWindow) {
                KZP_LOG(kChannel, warning) << "Retrying connect timeout has expired.";
                throw;
            }
        }
    }
}

void TulvonProxy::Start(const ModuleDispatcher& /*dispatcher*/) {
    ScopeTracer tracer(debug, "TulvonProxy::Start", kChannel);
    try {
        // This first fetch makes a single attempt. A missing id is fetched again, with retries, by
        // GetResourceId when a request forces it or configuration requires it.
        if (!StopRequested()) {
            GetResourceIdFromPQS(false);
        }
        if (!StopRequested()) {
            IdentifyAgent();
        }
        // Without registration waiting this loop never runs. Otherwise it queries registration
        // every 5 s until the server field is non-empty. A query that throws leaves the loop
        // through the catch below.
        while (waitRegistration_.load() == WAIT_REGISTRATION) {
            if (StopRequested()) {
                KZP_LOG(kChannel, info) << "STOP signal received. Stopped waiting for registration.";
                return;
            }
            if (!GetBackendAddress(true).empty()) {
                break;
            }
            if (!WaitUnlessStopped(kRegistrationPollPause)) {
                KZP_LOG(kChannel, info) << "STOP signal received. Stopped waiting for registration.";
                return;
            }
        }
    } catch (const std::exception& e) {
        // A query cut short by a stop is no failure of the agent.
        if (StopRequested()) {
            KZP_LOG(kChannel, info) << "STOP signal received during start: " << e.what();
            return;
        }
        throw;
    }
    // Reached only when Start finished without a stop or an exception; IsReady reports this flag.
    ready_ = true;
}

void TulvonProxy::Finish() {
    ScopeTracer tracer(debug, "TulvonProxy::Finish", kChannel);
    // Under the waiters' mutex, so that a waiter between its check of the flag
    // and its wait cannot miss the wake-up.
    std::lock_guard lock(waitMutex_);
    stop_ = true;
    waitCondition_.notify_all();
}

// Either source counts: Finish's own flag, or the dispatcher's stopped state, which is only seen
// by polling.
bool TulvonProxy::StopRequested() const { return stop_.load() || (dispatcher_ && dispatcher_->IsStopped()); }

// Returns true when the whole duration passed with no stop, and false as soon as a stop is seen.
// The deadline is fixed up front, so neither wake-ups nor the end of a slice extend it. A 5 s
// pause, for example, runs as about fifty waits of at most 100 ms, each followed by a fresh stop
// check.
bool TulvonProxy::WaitUnlessStopped(std::chrono::steady_clock::duration duration) const {
    WaitClock& clock = WaitClock::Get();
    const auto deadline = clock.Now() + duration;
    std::unique_lock lock(waitMutex_);
    for (;;) {
        if (StopRequested()) {
            return false;
        }
        const auto remaining = deadline - clock.Now();
        if (remaining <= WaitClock::Duration::zero()) {
            return true;
        }
        // The predicate ends the wait early on Finish's notify. The slice bound catches a
        // dispatcher stop, which notifies no one.
        clock.WaitFor(lock, waitCondition_, std::min<WaitClock::Duration>(remaining, kStopCheckSlice),
                      [this] { return StopRequested(); });
    }
}

// ------------------------------------------------------- location and sender

qmb_client_t* TulvonProxy::ClientHandle() const {
    // Throws while no connection exists, which is the state Initialize leaves behind after a stop
    // during connect.
    if (!client_) {
        throw std::runtime_error("Not connected to tulvon");
    }
    return client_->Get();
}

Utils::CacheFile& TulvonProxy::Cache() const {
    // Throws until OpenResourceCache has run.
    if (!cache_) {
        throw std::runtime_error("Resource cache is not open");
    }
    return *cache_;
}

void TulvonProxy::RefreshTulvonLocation() {
    ScopeTracer tracer(trace, "TulvonProxy::RefreshTulvonLocation", kChannel);
    qmb_client_t* handle = ClientHandle();
    // Reads the location text through the library's sized-buffer helper and parses it into host
    // and port. It then replaces location_ under its mutex, so a concurrent GetLocation sees
    // either the old value or the new one.
    const std::string text = Qmb::Detail::ToBuffer<std::string, 1024>(
        [handle](char* buffer, std::size_t size, std::size_t* needed) {
            return qmb_client_get_server_location(handle, buffer, size, needed);
        });
    Net::HTTPServerLocation location(text);
    KZP_LOG(kChannel, debug) << "TUlvon host: " << location.host;
    KZP_LOG(kChannel, debug) << "TUlvon port: " << location.port;
    std::lock_guard lock(locationMutex_);
    location_ = std::move(location);
}

// Serves as the sender's location provider and is also called by NotifyReady and GetServicePort.
// Library errors are only logged, so callers go on with the last known location. On success the
// location and the token are both refreshed.
void TulvonProxy::ReconnectToTulvon() {
    ScopeTracer tracer(trace, "TulvonProxy::ReconnectToTulvon", kChannel);
    if (StopRequested()) {
        KZP_LOG(kChannel, info) << "STOP signal received. Aborting Tulvon reconnect.";
        return;
    }
    try {
        Qmb::Detail::ThrowIfError(qmb_client_reconnect(ClientHandle()));
        RefreshTulvonLocation();
        GetAuthorizationToken(true);
    } catch (const Qmb::Error& e) {
        KZP_LOG(kChannel, error) << "reconnect failed with [" << e.what() << "].";
    }
}

// Returns a copy, so callers need no lock. It throws before the first successful
// RefreshTulvonLocation.
Net::HTTPServerLocation TulvonProxy::GetLocation() const {
    std::lock_guard lock(locationMutex_);
    if (!location_) {
        throw std::runtime_error("Tulvon location is unknown");
    }
    return *location_;
}

// Whenever the sender asks its provider for a location, the module first reconnects to the agent
// core and then returns the refreshed location. The fallback retry settings use the default
// backoff.
void TulvonProxy::InitHTTPSender() {
    auto sender = std::make_unique<Net::HTTPSender>(GetLocation());
    sender->SetLocationProvider([this] {
        ReconnectToTulvon();
        return GetLocation();
    });
    Net::RetrySettings fallback;
    fallback.callback = GetDefaultRetryCallback();
    sender->SetFallbackRetrySettings(std::move(fallback));
    sender->SetLoggingSettings(GetLoggingSettings());
    sender_ = std::move(sender);
}

// Only an existing file is restricted here. A missing file is created restricted by StoreInCache
// before the first write.
void TulvonProxy::OpenResourceCache() {
    cache_ = std::make_unique<Utils::CacheFile>(OLD_CACHE_PATH, CACHE_PATH);
    if (::access(CACHE_PATH, F_OK) == 0) {
        RestrictCacheFile(CACHE_PATH);
    }
}

void TulvonProxy::StoreInCache(const std::string& key, const std::string& value) {
    // Runs before every write, so the file exists with owner-only access before the cache writes
    // into it.
    RestrictCacheFile(CACHE_PATH);
    try {
        Cache().Set(key, value);
    } catch (const std::runtime_error& e) {
        // The value stays known in memory; only its persistence failed.
        KZP_LOG(kChannel, error) << "Couldn't store " << key << " in the cache: " << e.what();
    }
}

// The same exclude list applies to both requests and responses.
Net::HTTPLoggingSettings TulvonProxy::GetLoggingSettings() {
    const auto settings = Configuration::Get().GetSetting<ConfigurationTypes::HTTPLogSettings>();
    Net::HTTPLoggingSettings result;
    result.responseExcludes = settings.exclude_log_uri;
    result.requestExcludes = settings.exclude_log_uri;
    result.responseLogLimit = settings.response_log_limit;
    return result;
}

// ---------------------------------------------------------- relayed requests

TulvonProxy::RetryCallback TulvonProxy::GetDefaultRetryCallback() const {
    // The callback captures this; the module owns sender_, so the callback cannot outlive it.
    // Attempt numbers up to 9 may retry. HTTP errors outside the default retryable set stop at
    // once, while other error types are retried. A stop during the backoff wait makes the callback
    // answer false.
    return [this](const Net::Error& failure, std::size_t attempt) {
        if (attempt > kDefaultRetryLimit) {
            return false;
        }
        if (failure.GetType() == Net::Error::HTTPError && Net::DefaultRetryableHttpCodes().count(failure.Code()) == 0) {
            return false;
        }
        WaitUnlessStopped(std::chrono::seconds(1u << std::min(attempt, kDefaultRetryMaxExponent)));
        return !StopRequested();
    };
}

// Same shape as the default callback, but the wait is a fixed resourceRetryWaitSeconds_ and
// retries end once the attempt number reaches resourceRetryLimit_.
TulvonProxy::RetryCallback TulvonProxy::GetPqsRetryCallback() const {
    return [this](const Net::Error& failure, std::size_t attempt) {
        if (attempt >= resourceRetryLimit_) {
            return false;
        }
        if (failure.GetType() == Net::Error::HTTPError && Net::DefaultRetryableHttpCodes().count(failure.Code()) == 0) {
            return false;
        }
        WaitUnlessStopped(std::chrono::seconds(resourceRetryWaitSeconds_));
        return !StopRequested();
    };
}

// The JSON content type is set only for a non-empty body. The caller's headers are set afterwards,
// so one of them can replace it.
TulvonProxy::Response TulvonProxy::SendRequest(Verb verb, const std::string& target, const Headers& headers,
                                               std::string body, const Net::RetrySettings& retry) {
    // Version 11 is Beast's encoding of HTTP/1.1.
    Net::StringRequest request{verb, target, 11};
    if (!body.empty()) {
        request.set(http::field::content_type, "application/json");
        request.body() = std::move(body);
    }
    for (const auto& [name, value] : headers) {
        request.set(name, value);
    }
    return SendPrepared(request, retry);
}

// Same as the string overload, except the form is URL-encoded by FormBody and sent as form
// content.
TulvonProxy::Response TulvonProxy::SendRequest(Verb verb, const std::string& target, const Headers& headers,
                                               const Form& form, const Net::RetrySettings& retry) {
    Net::StringRequest request{verb, target, 11};
    if (!form.empty()) {
        request.set(http::field::content_type, "application/x-www-form-urlencoded");
        request.body() = FormBody(form);
    }
    for (const auto& [name, value] : headers) {
        request.set(name, value);
    }
    return SendPrepared(request, retry);
}

TulvonProxy::Response TulvonProxy::SendRequest(Verb verb, const std::string& target, const Headers& headers,
                                               const unsigned char* data, std::size_t size,
                                               const Net::RetrySettings& retry) {
    // A null pointer or a zero size both give an empty body with no data pointer. Otherwise the
    // body points at the caller's bytes without copying them.
    Net::HttpRequest<Net::HttpBufferBody> request{verb, target, 11};
    // The body refers to the caller's bytes, which outlive the call.
    const bool empty = data == nullptr || size == 0;
    request.body().data = empty ? nullptr : const_cast<unsigned char*>(data);
    request.body().size = empty ? 0 : size;
    request.body().more = false;
    for (const auto& [name, value] : headers) {
        request.set(name, value);
    }
    return SendPrepared(request, retry);
}

// Entry points for callers that already hold a request. When params carries no retry settings, an
// empty RetrySettings is passed in its place.
Net::StringResponse TulvonProxy::SendImpl(Net::StringRequest request, const Net::SendRequestParams& params) {
    return SendPrepared(request, params.retrySettings.value_or(Net::RetrySettings{}));
}

Net::StringResponse TulvonProxy::SendImpl(Net::HttpRequest<Net::HttpBufferBody> request,
                                          const Net::SendRequestParams& params) {
    return SendPrepared(request, params.retrySettings.value_or(Net::RetrySettings{}));
}

namespace {

// Builds a local 504 answer, so a caller after a stop gets a response rather than an exception,
// and the request is never sent.
template <class Body>
Net::StringResponse SkippedAfterStop(const Net::HttpRequest<Body>& request) {
    KZP_LOG(kChannel, warning) << "Skipping request received after STOP signal: " << request.method_string() << " "
                               << request.target();
    Net::StringResponse response{http::status::gateway_timeout, 11};
    response.reason(kStopReason);
    return response;
}

}  // namespace

// Headers are set on the caller's request in place. A resend after a 401 reuses the same request
// with only the authorization replaced. The resources request itself does not start with the
// playbook prefix, so GetResourceIdFromPQS never reenters GetResourceId through this path.
template <class Body>
Net::StringResponse TulvonProxy::SendPrepared(Net::HttpRequest<Body>& request, const Net::RetrySettings& retry) {
    if (!sender_) {
        // Only a stop during the connect leaves the module without a sender.
        if (StopRequested()) {
            return SkippedAfterStop(request);
        }
        throw std::logic_error("Request sent before the agent-core link was initialized");
    }
    request.set(http::field::host, GetLocation().host);
    if (request.target().starts_with(kPlaybookCallPrefix)) {
        request.set("X-Resource-Id", GetResourceId(false));
    }
    // Chunked encoding carries no Content-Length, so any the caller set is removed. String bodies
    // get their length from prepare_payload.
    if constexpr (std::is_same_v<Body, Net::HttpBufferBody>) {
        // Bytes of unknown extent go out chunked.
        request.erase(http::field::content_length);
        request.chunked(true);
    } else {
        request.prepare_payload();
    }
    // The cached token is tried first. Only a 401 answer fetches a new one, and the second answer
    // is returned whatever its status.
    request.set(http::field::authorization, "Bearer " + GetAuthorizationToken(false));
    Net::StringResponse response = SendOnce(request, retry);
    if (response.result() != http::status::unauthorized) {
        return response;
    }
    request.set(http::field::authorization, "Bearer " + GetAuthorizationToken(true));
    return SendOnce(request, retry);
}

template <class Body>
Net::StringResponse TulvonProxy::SendOnce(const Net::HttpRequest<Body>& request, const Net::RetrySettings& retry) {
    // Only Finish's flag is checked here; the dispatcher's state is not consulted.
    if (stop_.load()) {
        return SkippedAfterStop(request);
    }
    Net::SendRequestParams params;
    // Retry settings reach the sender only when they carry a callback; otherwise params holds
    // none.
    if (retry.callback) {
        params.retrySettings = retry;
    }
    return sender_->Send(request, params);
}

// ------------------------------------------------------------------- tokens

std::string TulvonProxy::GetAuthorizationToken(bool refresh) {
    // Serialized by tokenMutex_, so concurrent refreshes fetch one at a time. The cached value is
    // returned unless a refresh is asked for or nothing is cached. Any failure is logged and
    // yields an empty string, leaving the old token_ in place.
    std::lock_guard lock(tokenMutex_);
    try {
        if (!refresh && !token_.empty()) {
            return token_;
        }
        qmb_client_t* handle = ClientHandle();
        std::string token = Qmb::Detail::ToBuffer<std::string, 1024>(
            [handle](char* buffer, std::size_t size, std::size_t* needed) {
                return qmb_client_get_auth_token(handle, nullptr, buffer, size, needed);
            });
        token_ = std::move(token);
        KZP_LOG(kChannel, trace) << "Token updated!";
        return token_;
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, error) << "Couldn't get auth token: " << e.what();
        return {};
    }
}

// Neither cached nor locked: each call asks the library. An empty scope is passed as a null
// pointer.
std::string TulvonProxy::GetUpstreamToken(const std::string& scope) {
    try {
        qmb_client_t* handle = ClientHandle();
        const char* argument = scope.empty() ? nullptr : scope.c_str();
        return Qmb::Detail::ToBuffer<std::string, 1024>(
            [handle, argument](char* buffer, std::size_t size, std::size_t* needed) {
                return qmb_client_get_global_auth_token(handle, argument, buffer, size, needed);
            });
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, error) << "Couldn't get upstream auth token: " << e.what();
        return {};
    }
}

bool TulvonProxy::VerifyAuthorizationToken(const std::string& token,
                                           const std::function<bool(const Role::RoleInfo&)>& accept) {
    // An empty token is refused without asking the library.
    if (token.empty()) {
        return false;
    }
    try {
        // A library that reports success whatever the callbacks answered must
        // not open a route: some claim has to have been accepted here.
        std::atomic<bool> claimAccepted{false};
        // Each claim is wrapped as a RoleInfo and passed to accept, for example one of the Role
        // callbacks. The token passes only when the library verifies it and at least one claim was
        // accepted; every exception becomes false.
        const auto wrapper = [&accept, &claimAccepted](const std::string& first, const std::string& service,
                                                       const std::string& third, const std::string& role) {
            const bool accepted = accept(Role::RoleInfo(first, service, third, role));
            if (accepted) {
                claimAccepted = true;
            }
            return accepted;
        };
        if (!IsAuthTokenVerified(token, wrapper)) {
            return false;
        }
        if (!claimAccepted.load()) {
            KZP_LOG(kChannel, error) << "Auth token carries no accepted role.";
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, error) << "Couldn't verify auth token: " << e.what();
        return false;
    }
}

// Returns true when the library reports no error, and false for an invalid token or a missing
// claim. Any other library error is thrown as Qmb::Error. It also throws when there is no
// connection.
bool TulvonProxy::IsAuthTokenVerified(const std::string& token, const Qmb::Client::ClaimCallback& callback) {
    if (!client_) {
        throw std::runtime_error("Not connected to tulvon");
    }
    Qmb::Detail::ErrorPtr failure(client_->VerifyAuthToken(token, callback));
    if (!failure) {
        return true;
    }
    if (failure->code == QMB_ERR_TOKEN_INVALID || failure->code == QMB_ERR_NO_CLAIM) {
        failure.reset();
        KZP_LOG(kChannel, error) << "Auth token is invalid.";
        return false;
    }
    throw Qmb::Error(*failure);
}

// -------------------------------------------------------------- identifiers

void TulvonProxy::IdentifyAgent() {
    // Holds agentIdMutex_, so two callers do not both fetch and store the id. Once cached, the id
    // is never fetched again; it comes from the library's server id.
    std::lock_guard lock(agentIdMutex_);
    if (Cache().Contains(CACHE_VALUE_AGENT_ID)) {
        return;
    }
    qmb_client_t* handle = ClientHandle();
    const std::string id = Qmb::Detail::ToBuffer<std::string, 1024>(
        [handle](char* buffer, std::size_t size, std::size_t* needed) {
            return qmb_client_get_server_id(handle, buffer, size, needed);
        });
    KZP_LOG(kChannel, info) << "AgentId: " << id;
    StoreInCache(CACHE_VALUE_AGENT_ID, id);
}

std::string TulvonProxy::GetAgentId() {
    // This check runs outside the lock; IdentifyAgent repeats it under the lock. A miss after that
    // makes Cache().Get fail.
    if (!Cache().Contains(CACHE_VALUE_AGENT_ID)) {
        IdentifyAgent();
    }
    return Cache().Get(CACHE_VALUE_AGENT_ID);
}

// Holds resourceIdMutex_ for the whole fetch. Without retry, the callback refuses every retry, so
// only one attempt is made. The id is the string at data[0].id: a 2xx body of
// {"data":[{"id":"r1"}]} stores "r1". Every failure, whether a bad status, bad JSON or a wrong
// shape, is logged and leaves the cache without the id; nothing is thrown.
void TulvonProxy::GetResourceIdFromPQS(bool withRetry) {
    std::lock_guard lock(resourceIdMutex_);
    try {
        if (Cache().Contains(CACHE_VALUE_RESOURCE_ID)) {
            return;
        }
        Net::RetrySettings settings;
        if (withRetry) {
            settings.callback = GetPqsRetryCallback();
        } else {
            settings.callback = [](const Net::Error&, std::size_t) { return false; };
        }
        const Response response = SendRequest(http::verb::get, kResourcesTarget, std::string(), settings);
        const std::string& body = response.body();
        if (!IsSuccessful(response.result_int())) {
            // Only the status and the body length are logged, not the body.
            KZP_LOG(kChannel, error) << "Failed to get resourceId: status " << response.result_int()
                                     << ", body length " << body.size();
            return;
        }
        rapidjson::Document document;
        json::Parse(document, body);
        if (document.HasParseError() || !document.IsObject()) {
            KZP_LOG(kChannel, error) << "Failed to parse json: " << Utils::PeerText(body);
            return;
        }
        const auto data = document.FindMember("data");
        if (data != document.MemberEnd() && data->value.IsArray() && !data->value.Empty() &&
            data->value[0].IsObject()) {
            const auto id = data->value[0].FindMember("id");
            if (id != data->value[0].MemberEnd() && id->value.IsString()) {
                const std::string resourceId(id->value.GetString(), id->value.GetStringLength());
                KZP_LOG(kChannel, debug) << "ResourceId: " << resourceId;
                StoreInCache(CACHE_VALUE_RESOURCE_ID, resourceId);
                return;
            }
        }
        KZP_LOG(kChannel, error) << "Failed to get resourceId: invalid json: " << Utils::PeerText(body);
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, error) << "Failed to get resourceId: " << e.what();
    }
}

// A cache miss surfaces as a logic_error from Cache().Get. When the id is missing, it is fetched
// with retries if forced or required by configuration, then read again. If it is still missing,
// the call throws when required and otherwise returns an empty string.
std::string TulvonProxy::GetResourceId(bool force) {
    try {
        return Cache().Get(CACHE_VALUE_RESOURCE_ID);
    } catch (const std::logic_error&) {
    }
    if (force || ReadQmbConfig().pqs_resource_id_required) {
        GetResourceIdFromPQS(true);
    }
    try {
        return Cache().Get(CACHE_VALUE_RESOURCE_ID);
    } catch (const std::logic_error& e) {
        if (ReadQmbConfig().pqs_resource_id_required) {
            throw std::logic_error(e.what());
        }
        KZP_LOG(kChannel, info) << e.what();
        return {};
    }
}

bool TulvonProxy::RemoveCacheFile() {
    ScopeTracer tracer(debug, "TulvonProxy::RemoveCacheFile", kChannel);
    // Takes both identifier mutexes together, so neither id is fetched while the file is deleted.
    // Returns false when the cache was never opened.
    std::scoped_lock lock(resourceIdMutex_, agentIdMutex_);
    return cache_ ? cache_->DeleteCache() : false;
}

// ------------------------------------------------------ agent-core knowledge

TulvonProxy::RegistrationInfo TulvonProxy::GetRegistrationInfo() {
    try {
        // An empty RetrySettings means the sender gets no retry settings. A non-2xx status, an
        // unparsable body or a wrong field type is rethrown as runtime_error. Fields absent from
        // the object stay empty.
        const Response response = SendRequest(http::verb::get, kRegistrationTarget, std::string(), Net::RetrySettings{});
        if (!IsSuccessful(response.result_int())) {
            throw std::runtime_error(std::string("Non 2XX response code from ") + kRegistrationTarget +
                                     std::to_string(response.result_int()));
        }
        const rapidjson::Document document = json::ParseObject(response.body());
        RegistrationInfo registration;
        const auto read = [&document](const char* name, std::string& field) {
            if (document.HasMember(name)) {
                field = json::ParseString(document, name);
            }
        };
        read("emergencyUpdateURL", registration.emergencyUpdateURL);
        read("emergencyUpdaterUpdateURL", registration.emergencyUpdaterUpdateURL);
        read("server", registration.backendAddress);
        read("timezone", registration.timezone);
        KZP_LOG(kChannel, info) << "Received emergency update config URL: " << registration.emergencyUpdateURL;
        KZP_LOG(kChannel, info) << "Received emergency updater update config URL: "
                                << registration.emergencyUpdaterUpdateURL;
        KZP_LOG(kChannel, info) << "Received backend URL: " << registration.backendAddress;
        KZP_LOG(kChannel, info) << "Received timezone: " << registration.timezone;
        return registration;
    } catch (const std::exception& e) {
        const std::string text = std::string("Couldn't get registration info: ") + e.what();
        KZP_LOG(kChannel, error) << text;
        throw std::runtime_error(text);
    }
}

std::string TulvonProxy::GetBackendAddress(bool fromRegistration) {
    // With true, it returns the registration's server field and throws if that query fails. With
    // false, it returns the agent core's host.
    if (fromRegistration) {
        return GetRegistrationInfo().backendAddress;
    }
    return GetLocation().host;
}

std::uint16_t TulvonProxy::GetServicePort(bool reconnect) {
    // With reconnect, the location is refreshed first. A failed reconnect is logged and the old
    // port is returned.
    if (reconnect) {
        ReconnectToTulvon();
    }
    return GetLocation().port;
}

bool TulvonProxy::IsReady() { return ready_.load(); }

// Expects a JSON array of objects, each with name and external. An external unit, or one without a
// non-empty instances array, gets the unknown state. Otherwise the first instance's state text
// must map through UnitStateFromString. Any failure is rethrown as runtime_error with the cause,
// naming the unit when its state was bad.
std::vector<TulvonProxy::Unit> TulvonProxy::GetUnits() {
    ScopeTracer tracer(trace, "TulvonProxy::GetUnits", kChannel);
    try {
        const Response response = SendRequest(http::verb::get, kUnitsTarget, std::string(), Net::RetrySettings{});
        rapidjson::Document document;
        json::Parse(document, response.body());
        if (document.HasParseError()) {
            throw std::runtime_error("Invalid json: " + json::GetParseErrorString(document));
        }
        if (!document.IsArray()) {
            throw std::runtime_error("Invalid json: array expected");
        }
        std::vector<Unit> units;
        for (const auto& element : document.GetArray()) {
            if (!element.IsObject()) {
                throw std::runtime_error("Invalid json: Array of objects expected");
            }
            Unit unit;
            unit.name = json::ParseString(element, "name");
            unit.external = json::ParseBool(element, "external");
            const auto instances = element.FindMember("instances");
            if (instances != element.MemberEnd() && instances->value.IsArray() && !instances->value.Empty()) {
                if (unit.external) {
                    unit.state = Unit::State::unknown;
                } else {
                    try {
                        const auto& instance = instances->value[0];
                        if (!instance.IsObject()) {
                            throw std::runtime_error("Can not parse state: Objectexpected");
                        }
                        const std::string stateText = json::ParseString(instance, "state");
                        const auto state = UnitStateFromString(stateText);
                        if (!state) {
                            throw std::runtime_error("Can not parse state: unexpected state value: " + stateText);
                        }
                        unit.state = *state;
                    } catch (const std::exception& e) {
                        throw std::runtime_error("Could not parse state for unit " + unit.name +
                                                 ", error: " + e.what());
                    }
                }
            } else {
                KZP_LOG(kChannel, debug) << "state not present in unit: " << unit.name;
                unit.state = Unit::State::unknown;
            }
            units.push_back(std::move(unit));
        }
        return units;
    } catch (const std::exception& e) {
        const std::string text = std::string("GetUnits failed: ") + e.what();
        KZP_LOG(kChannel, error) << text;
        throw std::runtime_error(text);
    }
}

ProxySettings TulvonProxy::GetProxySettings(bool refresh) {
    // Fetches only on first use or when a refresh is asked for. A non-200 answer or an exception
    // keeps the previous settings and leaves them not received, so the next call asks again.
    if (!proxySettingsReceived_.load() || refresh) {
        try {
            const Response response = SendRequest(http::verb::get, kEnvTarget, std::string(), Net::RetrySettings{});
            if (response.result_int() == 200) {
                ParseProxySettings(response.body());
            } else {
                // The answer may carry proxy credentials: only its shape is logged.
                KZP_LOG(kChannel, error) << "Failed to get proxy settings from tulvon: status "
                                         << response.result_int() << ", body length " << response.body().size();
                KZP_LOG(kChannel, debug) << "Previous proxy settings will be used";
            }
        } catch (const std::exception& e) {
            KZP_LOG(kChannel, error) << "Could not get proxy settings from tulvon: " << e.what();
            KZP_LOG(kChannel, debug) << "Previous proxy settings will be used";
        }
    }
    // The settings are copied out under the mutex, so the caller's copy is never half-updated.
    std::lock_guard lock(proxySettingsMutex_);
    return proxySettings_;
}

void TulvonProxy::ParseProxySettings(const std::string& body) {
    // A body without a proxy member still counts as received and leaves the settings unchanged. A
    // parse failure throws before the flag is set.
    rapidjson::Document document = json::ParseObject(body);
    if (document.HasMember("proxy")) {
        const ProxySettings settings = ParseProxySettingsJSON(json::ParseObject(document, "proxy"));
        std::lock_guard lock(proxySettingsMutex_);
        proxySettings_ = settings;
    }
    proxySettingsReceived_ = true;
}

// Retries only QMB_ERR_NOT_READY: after a 1 s pause it reconnects and tries again, until 180 s
// have passed since the first try. Other library errors are rethrown, and a stop ends the loop
// without an error.
void TulvonProxy::NotifyReady(const std::string& host, std::uint16_t port) {
    ScopeTracer tracer(debug, "TulvonProxy::NotifyReady", kChannel);
    WaitClock& clock = WaitClock::Get();
    const auto started = clock.Now();
    for (;;) {
        if (StopRequested()) {
            KZP_LOG(kChannel, info) << "STOP signal received. Aborting ready notification.";
            return;
        }
        try {
            Qmb::Detail::ThrowIfError(qmb_client_notify_unit_ready(ClientHandle(), host.c_str(), port));
            return;
        } catch (const Qmb::Error& e) {
            KZP_LOG(kChannel, error) << "Could not send port to tulvon: " << e.what();
            if (e.Code() != QMB_ERR_NOT_READY) {
                throw;
            }
            if (clock.Now() - started >= kConnectWindow) {
                KZP_LOG(kChannel, warning) << "Retrying connect timeout has expired.";
                throw;
            }
            if (!WaitUnlessStopped(kConnectPause)) {
                KZP_LOG(kChannel, info) << "STOP signal received. Aborting ready notification.";
                return;
            }
            ReconnectToTulvon();
        }
    }
}

// ------------------------------------------------------------------ factory

Module* CreateTulvonProxy() {
    ScopeTracer tracer(debug, "CreateTulvonProxy", kChannel);
    // Creates the module with new and hands the pointer to the caller; Start will wait for
    // registration.
    return new TulvonProxy(WAIT_REGISTRATION);
}

Module* CreateHVXTulvonProxy() {
    // Same module without the registration wait, so Start marks it ready once the identifier
    // fetches have run.
    ScopeTracer tracer(debug, "CreateHVXTulvonProxy", kChannel);
    return new TulvonProxy(NO_WAIT_REGISTRATION);
}

}  // namespace Zembrix::Kzp
