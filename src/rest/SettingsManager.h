#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/regex.hpp>

#include "modules/ConfigurableComponent.h"
#include "modules/InterfacePtr.h"
#include "modules/Module.h"
#include "rest/CompositeConfigurationManager.h"
#include "rest/RestHandler.h"
#include "rest/SettingsManagerInterface.h"

namespace Zembrix::Kzp {

class HTTPControllerInterface;

// Distributes named settings to the components that registered a matching
// name pattern: once from the unit's settings files at start, and whenever the
// agent core pushes them over PUT "/configuration". A component that answers
// Retry gets the setting again from the worker about once a second until it
// gives a final answer. Every call into a component is made under one mutex,
// so a component sees one setting at a time.
// Setting contents may hold secrets: no log line carries them.
class SettingsManager : public Module, public SettingsManagerInterface {
public:
    static constexpr const char* kSucceeded = "succeeded";
    static constexpr const char* kFailed = "failed";
    static constexpr const char* kQueued = "queued";
    static constexpr const char* kNotRecognized = "not recognized";

    // `settingsDir` yields the directory of the settings files; by default the
    // unit's directory inside the installation's "etc".
    explicit SettingsManager(std::function<std::string()> settingsDir = {});
    ~SettingsManager() override;

    bool Initialize(const ModuleDispatcher& dispatcher) override;
    void Start(const ModuleDispatcher& dispatcher) override;
    void Finish() override;

    void RegisterConfigurableComponent(const std::string& namePattern, ConfigurableComponent& component) override;
    void RegisterConfigurableComponent(const std::string& compositeName, const std::vector<std::string>& partNames,
                                       ConfigurableComponent& component) override;

    // Offers the setting to every matching component and returns the
    // strongest outcome: "queued" over "failed" over "succeeded" over
    // "not recognized".
    std::string MatchAndConfigure(const std::string& name, const std::string& content);
    bool IsConfigNameRecognized(const std::string& name) const;

    // The PUT "/configuration" handler, without the REST types.
    // Returns {HTTP status, body}.
    std::pair<int, std::string> HandleConfigurationPut(const std::string& body);

private:
    using ConfigStatus = ConfigurableComponent::ConfigStatus;

    struct Component {
        std::string id;
        boost::regex pattern;
        InterfacePtr<ConfigurableComponent> handle;
        ConfigurableComponent* component = nullptr;

        bool operator<(const Component& other) const {
            return std::tie(id, component) < std::tie(other.id, other.component);
        }
    };

    struct Pending {
        InterfacePtr<ConfigurableComponent> handle;
        std::string content;
    };

    // Callers hold mutex_.
    void InsertConfigurableComponent(const std::string& pattern, ConfigurableComponent& component);
    bool Matches(const Component& entry, const std::string& name) const;
    ConfigStatus Configure(ConfigurableComponent& component, const std::string& name, const std::string& content);

    void RegisterRest(const InterfacePtr<HTTPControllerInterface>& controller);
    void StartWorker();
    void WorkerLoop();
    void StopWorker();
    void ApplySettingsFiles();

    std::set<Component> components_;
    std::map<std::pair<std::string, ConfigurableComponent*>, Pending> pending_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<bool> stop_{false};
    std::vector<Rest::RestHandler> routes_;
    std::unique_ptr<CompositeConfigurationManager> composites_;
    std::function<std::string()> settingsDir_;
    std::thread worker_;
};

Module* CreateSettingsManager();

}  // namespace Zembrix::Kzp
