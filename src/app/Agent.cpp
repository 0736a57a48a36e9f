/*
 * Runs the agent's life on the launching thread: modules are registered, initialized and started
 * in that order, then the thread waits for a stop while rethrowing, about once a second, failures
 * stored by module tasks. Either a stop or a rethrown failure ends in Destroy; stop, run on
 * another thread, wakes the wait through the shared mutex and condition variable.
 */
#include "app/Agent.h"

#include <chrono>
#include <exception>
#include <optional>

#include "app/RegModules.h"
#include "common/WaitClock.h"
#include "logger/Log.h"
#include "logger/ScopeTracer.h"
#include "rest/StatusControllerInterface.h"

namespace Zembrix::Kzp {
namespace {
constexpr const char* channel = "agent";
}

void Agent::RegisterModulesAndStart() {
    ScopeTracer tracer(trace, "RegisterModulesAndStart()", channel);
    KZP_LOG(channel, info) << "RegModules()";
    RegModules();
    KZP_LOG(channel, info) << "InitializeAllModules()";
    InitializeAllModules();
    KZP_LOG(channel, info) << "StartAllModules()";
    StartAllModules();
    KZP_LOG(channel, info) << "All modules started";
    // Reached only when every earlier step returned without throwing.
    NotifyIsInitialized();
}

void Agent::NotifyIsInitialized() {
    // The health check reports "initialized" only from here on.
    const ModulePtr module = GetModule<StatusControllerInterface>();
    // Skipped when the cast yields null, leaving the flag unset.
    if (auto* status = dynamic_cast<StatusControllerInterface*>(module.Get())) {
        status->SetIsInitialized(true);
    }
}

int Agent::operator()() {
    // Held in an optional so the trace can end before the fatal line is logged.
    std::optional<ScopeTracer> tracer(std::in_place, debug, "operator()()", channel);
    try {
        RegisterModulesAndStart();
        KZP_LOG(channel, info) << "Waiting for the STOP signal...";
        while (!IsStopped()) {
            PropagateExceptions();
            std::unique_lock lock(waitMutex_);
            // Returns on a notify or after one second, whichever comes first, so a stored failure
            // surfaces within about a second.
            WaitClock::Get().WaitFor(lock, stopRequested_, std::chrono::seconds(1), [this] { return IsStopped(); });
        }
        KZP_LOG(channel, debug) << "The STOP signal was received";
        Destroy();
        tracer.reset();
        return 0;
    } catch (const std::exception& e) {
        tracer.reset();
        KZP_LOG(channel, fatal) << e.what();
        Destroy();
        return -1;
    }
}

bool Agent::stop() {
    KZP_LOG(channel, info) << "Received the STOP signal from user.";
    Stop();
    {
        // Taking the lock orders the flag before the waiter's next check.
        std::lock_guard lock(waitMutex_);
    }
    stopRequested_.notify_all();
    return true;
}

bool Agent::pause() {
    KZP_LOG(channel, info) << "Service paused";
    return true;
}

bool Agent::resume() {
    KZP_LOG(channel, info) << "Service resumed";
    return true;
}

void Agent::TestInitFin() {
    ScopeTracer tracer(debug, "TestInitFin()", channel);
    RegisterModulesAndStart();
    WaitClock::Get().SleepFor(std::chrono::seconds(1));
    Destroy();
}

}  // namespace Zembrix::Kzp
