/*
 * Plays the endpoints an agent update calls: a standby switch, a suspend and resume pair for drive
 * protection, and the update reference of the core's own agent, plus a control route that reads
 * and sets the same state. Register binds each handler to the core's router. The handlers, the
 * public setters and StateJson share four fields under mutex_, so requests on the core's threads
 * and calls from a test see one consistent state. Standby refuses a change to the mode it already
 * has, Suspend needs encrypted_ and Resume needs suspended_.
 */
#include "UpdateEndpoints.h"

#include <stdexcept>
#include <utility>

#include "DevCore.h"
#include "JsonFields.h"
#include "common/Json.h"
#include "common/UrlUtils.h"

namespace Zembrix::Kzp::Test {

namespace {

using namespace DevCoreJson;

// The whole rest of the path after the agent id must equal this suffix, so a trailing slash or an
// extra segment gets a 404.
const std::string kUpdateReference = "/update_reference";

// The name goes in unescaped, so only plain member names work; BoolObject("standby", true) gives
// {"standby":true}.
std::string BoolObject(const char* name, bool value) {
    return std::string("{\"") + name + "\":" + (value ? "true" : "false") + "}";
}

}  // namespace

UpdateEndpoints::UpdateEndpoints(DevCore& core) : core_(core) {}

void UpdateEndpoints::Register() {
    core_.AddRoute("PUT", kStandby, [this](const DevCoreRequest& r) { return Standby(r); });
    core_.AddRoute("PUT", kSuspend, [this](const DevCoreRequest& r) { return Suspend(r); });
    core_.AddRoute("PUT", kResume, [this](const DevCoreRequest& r) { return Resume(r); });
    // This route covers every agent id under kAgents, so UpdateReference takes the id and the
    // suffix apart itself.
    core_.AddRoute(
        "GET", kAgents, [this](const DevCoreRequest& r) { return UpdateReference(r); }, DevCore::Access::Bearer,
        true);
    // GET and POST share one handler; Control tells them apart by request.method.
    for (const char* method : {"GET", "POST"}) {
        core_.AddRoute(
            method, "/control/update", [this](const DevCoreRequest& r) { return Control(r); },
            DevCore::Access::Open);
    }
}

// The caller passes the id already percent-encoded; UpdateReference decodes it before comparing it
// with the core's agent id.
std::string UpdateEndpoints::UpdateReferencePath(const std::string& encodedAgentId) {
    return kAgents + encodedAgentId + kUpdateReference;
}

bool UpdateEndpoints::InStandby() const {
    std::lock_guard lock(mutex_);
    return standby_;
}

void UpdateEndpoints::SetStandby(bool standby) {
    std::lock_guard lock(mutex_);
    standby_ = standby;
}

void UpdateEndpoints::SetEncrypted(bool encrypted) {
    std::lock_guard lock(mutex_);
    encrypted_ = encrypted;
}

bool UpdateEndpoints::Suspended() const {
    std::lock_guard lock(mutex_);
    return suspended_;
}

void UpdateEndpoints::SetInstallerUrl(std::string url) {
    std::lock_guard lock(mutex_);
    installerUrl_ = std::move(url);
}

DevCoreResponse UpdateEndpoints::Standby(const DevCoreRequest& request) {
    // A missing or non-boolean "standby" throws before the lock is taken, and the mode stays
    // unchanged.
    const auto body = ParseObjectBody(request.body, false);
    const auto wanted = body.FindMember("standby");
    if (wanted == body.MemberEnd() || !wanted->value.IsBool()) {
        throw std::invalid_argument("\"standby\" must be a boolean");
    }
    std::lock_guard lock(mutex_);
    // The comparison and the assignment happen under one lock, so of two concurrent PUTs asking
    // for the same new mode one gets 200 and the other 409.
    if (standby_ == wanted->value.GetBool()) {
        return DevCoreResponse::Json(
            R"({"code":"STANDBY_MODE_IS_ALREADY_SET","message":"The agent already is in the requested mode"})", 409);
    }
    standby_ = wanted->value.GetBool();
    return DevCoreResponse::Json(BoolObject("standby", standby_));
}

DevCoreResponse UpdateEndpoints::Suspend(const DevCoreRequest& request) {
    ParseObjectBody(request.body, false);
    std::lock_guard lock(mutex_);
    // Without encryption the answer is 404 and suspended_ stays as it was; a second suspend of an
    // encrypted drive answers 200 again.
    if (!encrypted_) {
        return DevCoreResponse::Json(R"({"code":"BitLockerNotEncrypted","message":"OS drive is not encrypted"})",
                                     404);
    }
    suspended_ = true;
    return DevCoreResponse::Json(BoolObject("suspended", true));
}

DevCoreResponse UpdateEndpoints::Resume(const DevCoreRequest& request) {
    ParseObjectBody(request.body, false);
    std::lock_guard lock(mutex_);
    // Resume is only accepted after a suspend; otherwise it answers 422 and changes nothing.
    if (!suspended_) {
        return DevCoreResponse::Json(R"({"code":"BitLockerNotSuspended","message":"Protection is not suspended"})",
                                     422);
    }
    suspended_ = false;
    return DevCoreResponse::Json(BoolObject("suspended", false));
}

DevCoreResponse UpdateEndpoints::UpdateReference(const DevCoreRequest& request) {
    // For ".../agents/ab%20c/update_reference", rest is "ab%20c/update_reference", the slash is at
    // 6, the suffix matches and the decoded id is "ab c".
    const std::string rest = request.path.substr(std::string(kAgents).size());
    const auto slash = rest.find('/');
    if (slash == std::string::npos || rest.substr(slash) != kUpdateReference) {
        return DevCoreResponse::Json(R"({"error":"not found"})", 404);
    }
    const std::string agentId = UrlDecode(rest.substr(0, slash));
    if (agentId != core_.AgentId()) {
        return DevCoreResponse::Json(R"({"error":"unknown agent"})", 404);
    }
    rapidjson::Document answer;
    answer.SetObject();
    // The lock only covers reading installerUrl_; an empty url is answered as {"url":""}.
    std::lock_guard lock(mutex_);
    answer.AddMember("url", rapidjson::Value(installerUrl_.c_str(), answer.GetAllocator()), answer.GetAllocator());
    return DevCoreResponse::Json(Compact(answer));
}

std::string UpdateEndpoints::StateJson() const {
    rapidjson::Document state;
    state.SetObject();
    auto& allocator = state.GetAllocator();
    std::lock_guard lock(mutex_);
    state.AddMember("standby", standby_, allocator);
    state.AddMember("encrypted", encrypted_, allocator);
    state.AddMember("suspended", suspended_, allocator);
    state.AddMember("installerUrl", rapidjson::Value(installerUrl_.c_str(), allocator), allocator);
    return Compact(state);
}

DevCoreResponse UpdateEndpoints::Control(const DevCoreRequest& request) {
    if (request.method == "POST") {
        const auto body = ParseObjectBody(request.body, false);
        std::lock_guard lock(mutex_);
        // One table maps each member name to its field, so one loop checks and sets all three
        // flags; a non-boolean member throws, and flags earlier in the table keep the values
        // already set.
        for (const auto& [name, flag] : {std::pair<const char*, bool*>{"standby", &standby_},
                                         {"encrypted", &encrypted_},
                                         {"suspended", &suspended_}}) {
            if (const auto member = body.FindMember(name); member != body.MemberEnd()) {
                if (!member->value.IsBool()) {
                    throw std::invalid_argument(std::string("\"") + name + "\" must be a boolean");
                }
                *flag = member->value.GetBool();
            }
        }
        if (const auto url = body.FindMember("installerUrl"); url != body.MemberEnd()) {
            if (!url->value.IsString()) {
                throw std::invalid_argument("\"installerUrl\" must be a string");
            }
            // The length is passed, so the stored text keeps every byte of the JSON string.
            installerUrl_.assign(url->value.GetString(), url->value.GetStringLength());
        }
    }
    // The lock above ends with the POST block, which matters because StateJson takes the same
    // non-recursive mutex.
    return DevCoreResponse::Json(StateJson());
}

}  // namespace Zembrix::Kzp::Test
