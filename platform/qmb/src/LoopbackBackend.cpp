// The loopback backend: every call is one exchange with the development agent
// core named by QMB_ENDPOINT. The wire form: POST /qmb/<function name> with a
// JSON object of the arguments; the answer is 200 with a JSON object that
// holds either "error" (code, code2, message, text1, text2) or the results.
#include <cstdlib>
#include <optional>

#include "Internal.h"
#include "LoopbackTransport.h"
#include "common/Json.h"

namespace Qmb::Detail::LoopbackBackend {

namespace {

// Used whenever QMB_TIMEOUT_MS is unset, cannot be parsed, or falls outside the accepted range; it
// covers one whole exchange, including connect, send and receive.
constexpr int kDefaultTimeoutMs = 10000;
// Error code that Call gives a time-out; an unreachable or broken connection gets kUnreachable
// instead.
constexpr std::int32_t kTimedOut = 6;

using Json = rapidjson::Document;

// Returns the named member only when `object` is an object and the member is a string; a missing
// member or one of another type gives an empty string. The length is passed explicitly, so
// embedded zero bytes are kept.
std::string Str(const rapidjson::Value& object, const char* name) {
    if (object.IsObject()) {
        const auto member = object.FindMember(name);
        if (member != object.MemberEnd() && member->value.IsString()) {
            return std::string(member->value.GetString(), member->value.GetStringLength());
        }
    }
    return {};
}

// Returns 0 when `object` is not an object, the member is missing, or it is not an int. A double
// or an out-of-range number also gives 0, so a core error without a usable "code" comes out with
// code 0.
std::int32_t Int(const rapidjson::Value& object, const char* name) {
    if (object.IsObject()) {
        const auto member = object.FindMember(name);
        if (member != object.MemberEnd() && member->value.IsInt()) {
            return member->value.GetInt();
        }
    }
    return 0;
}

// Accepts 1 to 3599999 milliseconds. strtol stops at the first non-digit, so "5000ms" gives 5000.
// "abc" parses as 0, and a negative value or one of an hour or more also falls back to 10000.
int TimeoutMs() {
    const char* text = std::getenv("QMB_TIMEOUT_MS");
    if (text == nullptr) {
        return kDefaultTimeoutMs;
    }
    const long value = std::strtol(text, nullptr, 10);
    return value > 0 && value < 3600 * 1000 ? static_cast<int>(value) : kDefaultTimeoutMs;
}

// The endpoint named by the environment, or the error that says why not.
qmb_error_t* ReadEndpoint(Endpoint& endpoint) {
    const char* text = std::getenv("QMB_ENDPOINT");
    if (text == nullptr || *text == '\0') {
        return MakeError(kUnreachable, "agent core is not reachable: QMB_ENDPOINT is not set");
    }
    if (!ParseEndpoint(text, endpoint)) {
        // The raw variable is passed along so the error shows what could not be parsed.
        return MakeError(kUnreachable, "agent core is not reachable: QMB_ENDPOINT is not <address>:<port>", text);
    }
    return nullptr;
}

// Builds one JSON object: the constructor opens it and Done closes it and returns the text. Calls
// chain, and Done must come last and only once.
class Writer {
public:
    Writer() : writer_(buffer_) { writer_.StartObject(); }
    Writer& Text(const char* name, const std::string& value) {
        writer_.Key(name);
        writer_.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
        return *this;
    }
    // A null pointer is written as JSON null rather than an empty string, so the getters without
    // an argument send {"argument":null}.
    Writer& OptionalText(const char* name, const char* value) {
        writer_.Key(name);
        if (value == nullptr) {
            writer_.Null();
        } else {
            writer_.String(value);
        }
        return *this;
    }
    Writer& Number(const char* name, unsigned value) {
        writer_.Key(name);
        writer_.Uint(value);
        return *this;
    }
    std::string Done() {
        writer_.EndObject();
        return std::string(buffer_.GetString(), buffer_.GetSize());
    }

private:
    // Must stay declared before writer_, because writer_ is constructed with a reference to it and
    // members are built in declaration order.
    rapidjson::StringBuffer buffer_;
    rapidjson::Writer<rapidjson::StringBuffer> writer_;
};

// One call: the answer's JSON object in `result`, or the error.
qmb_error_t* Call(const Endpoint& endpoint, int timeoutMs, const std::string& function, const std::string& body,
                  Json& result) {
    // Post never takes longer than timeoutMs in all. Its outcome picks the error: a refused or
    // unfinished connect gives kUnreachable, a dropped connection also gives kUnreachable with a
    // different message, and running out of time gives kTimedOut.
    const Exchange exchange = Post(endpoint, "/qmb/" + function, body, timeoutMs);
    // An IPv6 host appears here without brackets, for example "::1:8080".
    const std::string where = endpoint.host + ":" + std::to_string(endpoint.port);
    switch (exchange.outcome) {
        case Exchange::Outcome::Unreachable:
            return MakeError(kUnreachable, "agent core is not reachable", where, exchange.detail);
        case Exchange::Outcome::Broken:
            return MakeError(kUnreachable, "connection to the agent core broke", where, exchange.detail);
        case Exchange::Outcome::TimedOut:
            return MakeError(kTimedOut, "agent core did not answer in time", where, exchange.detail);
        case Exchange::Outcome::Answered:
            break;
    }
    // Any status other than 200 is a protocol error. It carries the status as the second code and
    // at most the first 200 bytes of the body.
    if (exchange.status != 200) {
        return MakeError(kProtocol, "agent core answered with status " + std::to_string(exchange.status), where,
                         exchange.body.substr(0, 200), exchange.status);
    }
    Zembrix::Kzp::json::Parse(result, exchange.body);
    if (result.HasParseError() || !result.IsObject()) {
        return MakeError(kProtocol, "agent core answered with a body that is not a JSON object", where);
    }
    // A result that holds an "error" object becomes the library error, field by field; missing
    // fields become empty or 0. An "error" member that is not an object is ignored, and the answer
    // counts as results.
    const auto error = result.FindMember("error");
    if (error != result.MemberEnd() && error->value.IsObject()) {
        return MakeError(Int(error->value, "code"), Str(error->value, "message"), Str(error->value, "text1"),
                         Str(error->value, "text2"), Int(error->value, "code2"));
    }
    return nullptr;
}

qmb_error_t* Call(qmb_client_t* client, const std::string& function, const std::string& body, Json& result) {
    // Connect here only makes handles with a non-zero port, since ParseEndpoint rejects port 0. A
    // handle with port 0 is turned away before any socket is opened.
    if (client->port == 0) {
        return MakeError(kUnreachable, "handle is not connected to an agent core");
    }
    return Call(Endpoint{client->host, client->port}, client->timeoutMs, function, body, result);
}

}  // namespace

qmb_error_t* Connect(qmb_client_t** out) {
    Endpoint endpoint;
    if (auto* error = ReadEndpoint(endpoint)) {
        Log(QMB_LOG_WARNING, std::string("connect failed: ") + error->message);
        return error;
    }
    // The time-out is read once and stored in the handle, so later changes to QMB_TIMEOUT_MS do
    // not affect an existing handle.
    const int timeoutMs = TimeoutMs();
    Json result;
    // A handle is allocated only after the core has accepted qmb_connect_sso for this unit name;
    // on any failure *out is left untouched.
    if (auto* error = Call(endpoint, timeoutMs, "qmb_connect_sso", Writer().Text("unit", UnitName()).Done(),
                           result)) {
        Log(QMB_LOG_WARNING, std::string("connect failed: ") + error->message);
        return error;
    }
    *out = new qmb_client_t{endpoint.host, endpoint.port, timeoutMs};
    Log(QMB_LOG_INFO, "connected to the agent core at " + endpoint.host + ":" + std::to_string(endpoint.port));
    return nullptr;
}

qmb_error_t* GetText(qmb_client_t* client, const char* function, const char* argument, char* buffer,
                     std::size_t size, std::size_t* needed) {
    // Checked before any network traffic, since both the too-small path and PutText write through
    // `needed`.
    if (needed == nullptr) {
        return MakeError(kInvalidArgument, "needed must not be null");
    }
    Json result;
    if (auto* error = Call(client, function, Writer().OptionalText("argument", argument).Done(), result)) {
        // The core reports "buffer too small" as an error whose second code is the size it needs.
        // That size is passed to the caller through `needed`, and the error is still returned.
        if (error->code == QMB_ERR_BUFFER_TOO_SMALL) {
            *needed = static_cast<std::size_t>(error->code2);
        }
        return error;
    }
    const auto text = result.FindMember("text");
    if (text == result.MemberEnd() || !text->value.IsString()) {
        return MakeError(kProtocol, "agent core's answer holds no text", function);
    }
    // Hands the text to PutText with the caller's buffer and size, so a loopback answer is
    // delivered the same way as other text results.
    return PutText(std::string(text->value.GetString(), text->value.GetStringLength()), buffer, size, needed);
}

qmb_error_t* Verify(qmb_client_t* client, const char* token, std::size_t length, qmb_claim_callback callback,
                    void* context) {
    if (callback == nullptr) {
        return MakeError(kInvalidArgument, "callback must not be null");
    }
    Json result;
    // Exactly `length` bytes are sent, so the token needs no terminating zero and may contain zero
    // bytes. A null token reaches here only with length 0, since the entry point rejects null with
    // a non-zero length, and it is sent as "".
    const std::string body = Writer().Text("token", std::string(token != nullptr ? token : "", length)).Done();
    if (auto* error = Call(client, "qmb_client_verify_auth_token", body, result)) {
        return error;
    }
    std::vector<Fake::Claim> claims;
    const auto list = result.FindMember("claims");
    if (list == result.MemberEnd() || !list->value.IsArray()) {
        return MakeError(kProtocol, "agent core's answer holds no claims");
    }
    // One claim that is not an object rejects the whole answer. Within a claim, missing or
    // non-string fields become empty strings.
    for (const auto& claim : list->value.GetArray()) {
        if (!claim.IsObject()) {
            return MakeError(kProtocol, "agent core's answer holds a claim that is not an object");
        }
        claims.push_back({Str(claim, "issuer"), Str(claim, "service"), Str(claim, "audience"), Str(claim, "role")});
    }
    // Only a JSON boolean true turns on lenient judging; a missing "lenient", or one of another
    // type, counts as false.
    const auto lenient = result.FindMember("lenient");
    return JudgeClaims(claims, lenient != result.MemberEnd() && lenient->value.IsBool() && lenient->value.GetBool(),
                       callback, context);
}

qmb_error_t* Notify(qmb_client_t* client, const char* host, std::uint16_t port) {
    Json result;
    // The port goes out as a JSON number and the host as text. The result object is not read, so
    // any answer without an "error" counts as success.
    return Call(client, "qmb_client_notify_unit_ready", Writer().Text("host", host).Number("port", port).Done(),
                result);
}

qmb_error_t* Reconnect(qmb_client_t* client) {
    // The agent core keeps the address the library reaches it at when it
    // restarts; what may move is its HTTP API, which the caller asks for anew.
    Json result;
    // Reuses the endpoint and time-out stored in the handle; the handle itself is not rebuilt.
    if (auto* error = Call(client, "qmb_client_reconnect", Writer().Text("unit", UnitName()).Done(), result)) {
        Log(QMB_LOG_WARNING, std::string("reconnect failed: ") + error->message);
        return error;
    }
    Log(QMB_LOG_INFO, "reconnected to the agent core");
    return nullptr;
}

}  // namespace Qmb::Detail::LoopbackBackend
