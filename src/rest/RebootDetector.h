#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "modules/Module.h"
#include "rest/RebootDetectorConfig.h"
#include "rest/RebootDetectorInterface.h"
#include "rest/RestHandler.h"
#include "rest/TimestampFile.h"

namespace Zembrix::Kzp {

// Decides at start-up why the agent is running again (machine reboot or agent
// restart) by comparing the boot time with the previous start's stamp, and
// keeps time stamps of named events in a YAML file in the working directory.
class RebootDetector : public Module, public RebootDetectorInterface {
public:
    // Where the module reads the time and its directory; tests replace them.
    struct Environment {
        // The unit's working directory, asked at every access.
        std::function<std::string()> workingDir;
        // Milliseconds since boot, suspended time included.
        std::function<std::int64_t()> upTimeMs;
        // Milliseconds since the Unix epoch.
        std::function<std::int64_t()> nowMs;
        TimestampFile::BeforeRename beforeRename;

        static Environment System();
    };

    explicit RebootDetector(RebootDetectorConfig config, Environment environment = Environment::System());
    ~RebootDetector() override;

    bool Initialize(const ModuleDispatcher& dispatcher) override;
    void Start(const ModuleDispatcher& dispatcher) override;
    void Finish() override;

    int GetRestartReason() const override { return restartReason_; }
    bool IsFirstLaunch() const override { return firstLaunch_; }
    bool CheckRebootSinceEvent(const std::string& event) override;
    void NewEvent(const std::string& event) override;
    bool CheckIfEventExists(const std::string& event) override;

    std::int64_t GetTimestampFromFile(const std::string& event) const;
    void SetTimestampToFile(const std::string& event) const;

private:
    TimestampFile File() const;
    std::int64_t BootTime() const;

    std::vector<Rest::RestHandler> routes_;
    int restartReason_ = 1;
    bool firstLaunch_ = false;
    RebootDetectorConfig config_;
    Environment environment_;
    // Serializes the file's read-modify-write cycles between callers.
    mutable std::mutex fileMutex_;
};

Module* CreateRebootDetector();

}  // namespace Zembrix::Kzp
