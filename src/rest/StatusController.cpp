/*
 * Implements the status module. Initialize collects the pausable modules and standby requesters
 * from the dispatcher and registers REST routes whose lambdas call the Handle methods, then turn
 * their {status, body} pairs into responses. The health check only reads two atomic flags. PUT
 * /standby parses the body, then under standbyMutex_ compares the request with the current state
 * and runs EnableStandbyMode only on a change, storing the state it returns. Finalize clears the
 * routes first, then the collected handles and the controller.
 */
#include "rest/StatusController.h"

#include <exception>

#include "agentcore/Roles.h"
#include "common/Json.h"
#include "common/JsonHelpers.h"
#include "configuration/Configuration.h"
#include "logger/ScopeTracer.h"
#include "modules/ModuleDispatcher.h"
#include "rest/HTTPControllerInterface.h"

namespace Zembrix::Kzp {
namespace {

const char* const kChannel = "StatusController";

// Builds one JSON object with a boolean property per pair, in the order given; {{"standby", true}}
// yields an object holding "standby": true.
std::string BoolMembers(std::initializer_list<std::pair<const char*, bool>> members) {
    json::BodyBuilder body;
    for (const auto& [name, value] : members) {
        body.AddProperty(name, rapidjson::Value(value));
    }
    return body.Finish();
}

// The integer is cast to the response code unchecked; the handlers here only produce 200 or 400.
Rest::RestResponse ToResponse(std::pair<int, std::string> reply) {
    return Rest::RestResponse{static_cast<Rest::ResponseCode>(reply.first), std::move(reply.second)};
}

}  // namespace

// Only enable_standby_healthchecks is kept from the config; Initialize reads it to decide whether
// GET /standby is offered.
StatusController::StatusController(InterfacePtr<HTTPControllerInterface> controller, StatusControllerConfig config)
    : controller_(std::move(controller)), standbyHealthchecks_(config.enable_standby_healthchecks) {}

StatusController::~StatusController() = default;

bool StatusController::Initialize(const ModuleDispatcher& dispatcher) {
    ScopeTracer tracer(trace, "Initialize", kChannel);
    // Only modules initialized before this one are found: those registered
    // after it are never switched.
    pausables_ = dispatcher.GetInterfaces<PausableComponent>();
    // HandleStandbyGet asks these requesters; with none found, GET /standby always answers 400.
    requesters_ = dispatcher.GetInterfaces<StandbyRequester>();

    // The handlers capture this, so routes_ must be cleared before the object goes away; Finalize
    // does that first.
    routes_.emplace_back(controller_, Rest::RestOperation::GET, "/healthcheck",
                         [this](Rest::RestRequest) { return ToResponse(HandleHealthcheck()); });
    // Both standby routes pass Role::TulvonAuthorizeCb; the health check passes no such callback.
    routes_.emplace_back(
        controller_, Rest::RestOperation::PUT, "/standby",
        [this](Rest::RestRequest request) { return ToResponse(HandleStandbyPut(request.body)); },
        Role::TulvonAuthorizeCb);
    if (standbyHealthchecks_) {
        routes_.emplace_back(
            controller_, Rest::RestOperation::GET, "/standby",
            [this](Rest::RestRequest) { return ToResponse(HandleStandbyGet()); }, Role::TulvonAuthorizeCb);
    }
    return true;
}

void StatusController::Finalize(const ModuleDispatcher&) {
    ScopeTracer tracer(debug, "Finalize", kChannel);
    routes_.clear();
    pausables_.clear();
    requesters_.clear();
    controller_.Reset();
}

// Atomic, so the health check can read it without taking standbyMutex_.
void StatusController::SetIsInitialized(bool initialized) {
    initialized_.store(initialized);
}

// Always 200; the body holds the properties initialized and standby.
std::pair<int, std::string> StatusController::HandleHealthcheck() const {
    return {200, BoolMembers({{"initialized", initialized_.load()}, {"standby", standby_.load()}})};
}

std::pair<int, std::string> StatusController::HandleStandbyPut(const std::string& body) {
    bool requested = false;
    try {
        // The reply carries the reader's own text, without the offset that
        // the common parse helper appends.
        rapidjson::Document document;
        json::Parse(document, body);
        if (document.HasParseError()) {
            // The reply carries only the reader's message for the error code, not its position.
            return {400, rapidjson::GetParseError_En(document.GetParseError())};
        }
        if (!document.IsObject()) {
            return {400, "Json is not an object"};
        }
        // Any exception thrown while reading "standby" is caught below and answered with 400 and
        // its text.
        requested = json::ParseBool(document, "standby");
    } catch (const std::exception& e) {
        return {400, e.what()};
    }
    // The comparison, the switch and the store all happen under the mutex, so two PUT requests
    // never run EnableStandbyMode at once.
    std::lock_guard lock(standbyMutex_);
    // A request equal to the current state switches nothing and just replies 200 with that state.
    if (requested != standby_.load()) {
        // After a rollback EnableStandbyMode returns the old state, so standby_ and the reply keep
        // showing the state really in effect.
        standby_.store(EnableStandbyMode(requested));
    }
    return {200, BoolMembers({{"standby", standby_.load()}})};
}

// 200 as soon as one requester asks for standby, 400 when none does; the body is always empty.
std::pair<int, std::string> StatusController::HandleStandbyGet() const {
    for (const auto& requester : requesters_) {
        if (requester->IsStandbyRequested()) {
            return {200, ""};
        }
    }
    return {400, ""};
}

// Trace for three modules and standby true where the second one stays out of standby: index 0 is
// switched, index 1 fails, then index 1 and index 0 are set back to false, position reaches -1 and
// false is returned. With no modules the requested state is returned.
bool StatusController::EnableStandbyMode(bool standby) {
    ScopeTracer tracer(trace, "EnableStandbyMode", kChannel);
    bool result = standby;
    bool rollingBack = false;
    // Signed: rolling back walks below the first module to end the loop.
    long position = 0;
    const long count = static_cast<long>(pausables_.size());
    while (position >= 0 && position < count) {
        PausableComponent& module = *pausables_[static_cast<std::size_t>(position)];
        if (!rollingBack) {
            module.SetStandBy(standby);
            // Success is judged by what the module reports afterwards, not by the call itself.
            if (module.InStandby() == standby) {
                ++position;
            } else {
                // The result becomes the previous state, which every module switched so far is
                // returned to.
                result = !standby;
                rollingBack = true;
            }
        } else {
            // Rollback steps are not checked; the loop only walks back.
            module.SetStandBy(!standby);
            --position;
        }
    }
    return result;
}

// Reads the "status_controller" section from the global configuration and returns a new heap
// object.
Module* CreateStatusController(InterfacePtr<HTTPControllerInterface> controller) {
    ScopeTracer tracer(debug, "CreateStatusController()", kChannel);
    return new StatusController(std::move(controller),
                                Configuration::Get().GetSetting<StatusControllerConfig>());
}

}  // namespace Zembrix::Kzp
