/*
 * Initialize fetches the HTTP controller and the proxy, registers the hook routes and, in the unit
 * "update-controller", reports the host and the REST port through NotifyReady. The post hooks
 * answer at once and hand DropCacheFile to std::async threads kept in hooks_. WaitForHooks closes
 * that list and waits for every thread; Finalize and the destructor call it after clearing the
 * routes and before the proxy is released. Start fetches the optional update manager and Finish
 * releases it.
 */
#include "rest/TulvonRegHooks.h"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "agentcore/Roles.h"
#include "agentcore/TulvonProxyInterface.h"
#include "common/Json.h"
#include "common/JsonHelpers.h"
#include "configuration/Configuration.h"
#include "configuration/NetworkLocation.h"
#include "configuration/UnitInfo.h"
#include "logger/Log.h"
#include "logger/ScopeTracer.h"
#include "modules/ModuleDispatcher.h"
#include "modules/ModuleException.h"
#include "modules/UpdateManagerInterface.h"
#include "rest/HTTPControllerInterface.h"

namespace Zembrix::Kzp {
namespace {

const char* const kChannel = "TulvonRegHooks";
const char* const kUpdateControllerUnit = "update-controller";
const char* const EMPTY_BODY = "{}";

// The unit name must match exactly.
bool IsUpdateController() {
    return UnitInfo::GetInstance().GetUnitName() == kUpdateControllerUnit;
}

}  // namespace

TulvonRegHooks::TulvonRegHooks(std::unique_ptr<ComponentListSource> components, bool withoutPreRegistration)
    : components_(std::move(components)), withoutPreRegistration_(withoutPreRegistration) {}

// Covers the case where Finalize never ran; after Finalize the second wait finds an empty list.
TulvonRegHooks::~TulvonRegHooks() {
    routes_.clear();
    WaitForHooks();
}

bool TulvonRegHooks::Initialize(const ModuleDispatcher& dispatcher) {
    ScopeTracer tracer(trace, "Initialize", kChannel);
    controller_ = dispatcher.GetInterface<HTTPControllerInterface>();
    proxy_ = dispatcher.GetInterface<TulvonProxyInterface>();
    RegisterRoutes();

    if (IsUpdateController()) {
        std::string host = "127.0.0.1";
        // Only std::runtime_error from the settings lookup falls back to the default host; any
        // other exception leaves Initialize.
        try {
            host = Configuration::Get().GetRequiredSetting<ConfigurationTypes::UnitLocation>().host;
        } catch (const std::runtime_error&) {
            // The default host stands in; the port comes from the controller anyway.
        }
        proxy_->NotifyReady(host, controller_->GetPort());
    }
    return true;
}

void TulvonRegHooks::RegisterRoutes() {
    // The reply is OK whether or not the cache file is later removed; failures appear only in the
    // log.
    routes_.emplace_back(
        controller_, Rest::RestOperation::POST, "/unregistration/post",
        [this](Rest::RestRequest) {
            KZP_LOG(kChannel, debug) << "Agent post-unregistration hook was received";
            RunHook([this] { DropCacheFile(); });
            return Rest::RestResponse{Rest::ResponseCode::OK, EMPTY_BODY};
        },
        Role::TulvonAuthorizeCb);
    routes_.emplace_back(
        controller_, Rest::RestOperation::POST, "/registration/post",
        [this](Rest::RestRequest) {
            KZP_LOG(kChannel, info) << "Agent post-registration hook was received";
            // UpdateManagerInterface offers nothing to call after a
            // registration yet; with no module implementing it, there is
            // nothing to tell either.
            RunHook([this] { DropCacheFile(); });
            return Rest::RestResponse{Rest::ResponseCode::OK, EMPTY_BODY};
        },
        Role::TulvonAuthorizeCb);
    // Set only by CreateHVXTulvonRegHooks.
    if (!withoutPreRegistration_) {
        routes_.emplace_back(
            controller_, Rest::RestOperation::GET, "/registration/pre",
            [this](Rest::RestRequest) {
                KZP_LOG(kChannel, info) << "Agent pre-registration hook was received";
                return Rest::RestResponse{Rest::ResponseCode::OK, PreRegistrationBody()};
            },
            Role::TulvonAuthorizeCb);
    }
}

// Outside the update-controller unit the body is "{}". Otherwise, for entries a (installed) and b
// (not installed), it lists only "a" under "components", in the source's order.
std::string TulvonRegHooks::PreRegistrationBody() const {
    if (!IsUpdateController()) {
        return EMPTY_BODY;
    }
    rapidjson::Document document;
    rapidjson::Value names(rapidjson::kArrayType);
    for (const ComponentListSource::Entry& component : components_->GetComponents()) {
        if (component.installed) {
            // Names are copied with the document's allocator, which lives until the body is
            // finished below.
            names.PushBack(rapidjson::Value(component.name.data(),
                                            static_cast<rapidjson::SizeType>(component.name.size()),
                                            document.GetAllocator()),
                           document.GetAllocator());
        }
    }
    json::BodyBuilder body;
    body.AddProperty("components", names);
    return body.Finish();
}

void TulvonRegHooks::DropCacheFile() {
    KZP_LOG(kChannel, debug) << "dropping the cache file.";
    // Runs on a hook thread; an exception left there would stay in the future, because
    // WaitForHooks only waits and never calls get.
    try {
        proxy_->RemoveCacheFile();
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, error) << "Removing the cache file failed: " << e.what();
    }
}

void TulvonRegHooks::RunHook(std::function<void()> work) {
    std::lock_guard lock(hooksMutex_);
    // Once WaitForHooks has run, no new thread is started, so nothing can use proxy_ after it is
    // reset.
    if (hooksClosed_) {
        KZP_LOG(kChannel, warning) << "Hook received while the module stops; the cache file is kept";
        return;
    }
    // Only finished futures are dropped: destroying the future of a running std::async thread
    // would block while holding the mutex.
    hooks_.remove_if([](const std::future<void>& hook) {
        return hook.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    hooks_.push_back(std::async(std::launch::async, std::move(work)));
}

void TulvonRegHooks::WaitForHooks() {
    std::list<std::future<void>> running;
    {
        std::lock_guard lock(hooksMutex_);
        hooksClosed_ = true;
        // Waiting happens outside the lock, so a hook arriving meanwhile gets the warning instead
        // of blocking on the mutex.
        running.swap(hooks_);
    }
    for (std::future<void>& hook : running) {
        hook.wait();
    }
}

void TulvonRegHooks::Start(const ModuleDispatcher& dispatcher) {
    ScopeTracer tracer(debug, "Start", kChannel);
    try {
        // Optional: GetInterface throws ModuleException when no module offers it.
        updateManager_ = dispatcher.GetInterface<UpdateManagerInterface>();
    } catch (const ModuleException&) {
        // No module offers it in this agent; the hooks work without it.
    }
}

void TulvonRegHooks::Finish() {
    ScopeTracer tracer(debug, "Finish", kChannel);
    updateManager_.Reset();
}

void TulvonRegHooks::Finalize(const ModuleDispatcher&) {
    ScopeTracer tracer(debug, "Finalize", kChannel);
    // Routes go first so no new hook starts, then the running hooks finish before the proxy they
    // call is released.
    routes_.clear();
    WaitForHooks();
    proxy_.Reset();
    controller_.Reset();
}

Module* CreateTulvonRegHooks() {
    ScopeTracer tracer(debug, "CreateTulvonRegHooks()", kChannel);
    // The two factories differ only in the withoutPreRegistration flag.
    return new TulvonRegHooks(std::make_unique<EmptyComponentList>(), false);
}

Module* CreateHVXTulvonRegHooks() {
    ScopeTracer tracer(debug, "CreateHVXTulvonRegHooks()", kChannel);
    return new TulvonRegHooks(std::make_unique<EmptyComponentList>(), true);
}

}  // namespace Zembrix::Kzp
