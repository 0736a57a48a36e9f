/*
 * Records wall-clock timestamps per event in a file under the unit's working directory, and
 * compares them with the boot time (now minus uptime) to tell whether the host rebooted since an
 * event. Initialize sets restartReason_ to 0 when a boot happened after the stored init time, or,
 * with no usable record, when uptime is short; then it rewrites the init entry. The clock, uptime
 * and directory come through an Environment of callables, with System supplying the real ones.
 * Every file access builds a fresh TimestampFile under fileMutex_.
 */
#include "rest/RebootDetector.h"

#include <chrono>
#include <utility>

#include <boost/filesystem/path.hpp>

#include "common/UnixUtils.h"
#include "common/WaitClock.h"
#include "configuration/Configuration.h"
#include "configuration/Layout.h"
#include "configuration/UnitInfo.h"
#include "logger/Log.h"
#include "logger/ScopeTracer.h"
#include "modules/ModuleDispatcher.h"
#include "rest/HTTPControllerInterface.h"

namespace Zembrix::Kzp {
namespace {

const char* const kChannel = "RebootDetector";
const char* const kInitEvent = "init";

}  // namespace

RebootDetector::Environment RebootDetector::Environment::System() {
    Environment environment;
    environment.workingDir = [] { return Layout::WorkingDir(UnitInfo::GetInstance().GetUnitName()); };
    environment.upTimeMs = [] { return Utils::GetSystemUpTime(); };
    environment.nowMs = [] {
        // Wall-clock milliseconds, from which BootTime subtracts the uptime.
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   WaitClock::Get().SystemNow().time_since_epoch())
            .count();
    };
    return environment;
}

RebootDetector::RebootDetector(RebootDetectorConfig config, Environment environment)
    : config_(std::move(config)), environment_(std::move(environment)) {}

RebootDetector::~RebootDetector() = default;

TimestampFile RebootDetector::File() const {
    boost::filesystem::path path(environment_.workingDir());
    path /= config_.start_timestamp_file_name;
    // Built anew on each call, so the working directory is asked for again at every access.
    return TimestampFile(path.string(), environment_.beforeRename);
}

std::int64_t RebootDetector::BootTime() const {
    const std::int64_t upTime = environment_.upTimeMs();
    // Example: now 1,000,000 ms with 200,000 ms up gives a boot time of 800,000 ms.
    return environment_.nowMs() - upTime;
}

bool RebootDetector::Initialize(const ModuleDispatcher&) {
    ScopeTracer tracer(trace, "Initialize", kChannel);
    const std::int64_t upTime = environment_.upTimeMs();
    const std::int64_t now = environment_.nowMs();
    // With no answer from the file, a short uptime alone counts as a fresh boot.
    const bool upBriefly = upTime < config_.uptime_duration;
    const TimestampFile file = File();

    const PathCheck check = CheckPath(file.Path());
    // No file yet means a first launch; a reboot is assumed only if the host came up recently.
    if (check.kind == PathCheck::Kind::missing) {
        firstLaunch_ = true;
        if (upBriefly) {
            restartReason_ = 0;
        }
        SetTimestampToFile(kInitEvent);
        return true;
    }
    if (check.kind == PathCheck::Kind::failed) {
        KZP_LOG(kChannel, error) << "file [" << file.Path() << "] check failed: " << check.error;
        // A path that cannot be checked fails initialization without touching the file.
        return false;
    }

    const std::int64_t bootTime = now - upTime;
    try {
        // Example: a boot at 800,000 against a stored init at 700,000 sets restartReason_ to 0.
        if (bootTime > GetTimestampFromFile(kInitEvent)) {
            restartReason_ = 0;
        }
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, error) << "failed to get timestamp for [" << kInitEvent << "] : " << e.what();
        if (upBriefly) {
            restartReason_ = 0;
        }
    }
    // Rewritten on every successful start, so the next start compares against this one.
    SetTimestampToFile(kInitEvent);
    return true;
}

void RebootDetector::Start(const ModuleDispatcher& dispatcher) {
    auto controller = dispatcher.GetInterface<HTTPControllerInterface>();
    routes_.emplace_back(
        controller, Rest::RestOperation::POST, "/reboot",
        [](Rest::RestRequest) {
            KZP_LOG(kChannel, debug) << "REST handler. command:  /reboot";
            // The route exists but answers NOT_IMPLEMENTED with an empty body.
            return Rest::RestResponse{Rest::ResponseCode::NOT_IMPLEMENTED, ""};
        },
        Role::AgentOperationAuthorizeCb);
}

void RebootDetector::Finish() {
    ScopeTracer tracer(debug, "Finish", kChannel);
    routes_.clear();
}

std::int64_t RebootDetector::GetTimestampFromFile(const std::string& event) const {
    ScopeTracer tracer(trace, "GetTimestampFromFile", kChannel);
    // Serialises file reads and writes among concurrent callers.
    std::lock_guard lock(fileMutex_);
    return File().Get(event);
}

void RebootDetector::SetTimestampToFile(const std::string& event) const {
    ScopeTracer tracer(trace, "SetTimestampToFile", kChannel);
    std::lock_guard lock(fileMutex_);
    File().Set(event, environment_.nowMs());
}

bool RebootDetector::CheckRebootSinceEvent(const std::string& event) {
    ScopeTracer tracer(trace, "CheckRebootSinceEvent", kChannel);
    const std::int64_t bootTime = BootTime();
    try {
        // A missing or unreadable entry counts as no reboot.
        return bootTime > GetTimestampFromFile(event);
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, debug) << "no timestamp value for event [" << event << "]: " << e.what();
        return false;
    }
}

void RebootDetector::NewEvent(const std::string& event) {
    ScopeTracer tracer(trace, "NewEvent", kChannel);
    SetTimestampToFile(event);
}

bool RebootDetector::CheckIfEventExists(const std::string& event) {
    ScopeTracer tracer(trace, "CheckIfEventExists", kChannel);
    try {
        // Only a positive stored value counts; zero or a negative timestamp is treated as absent.
        return GetTimestampFromFile(event) > 0;
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, debug) << "no timestamp value for event [" << event << "]: " << e.what();
        return false;
    }
}

Module* CreateRebootDetector() {
    ScopeTracer tracer(trace, "CreateRebootDetector", kChannel);
    return new RebootDetector(Configuration::Get().GetSetting<RebootDetectorConfig>());
}

}  // namespace Zembrix::Kzp
