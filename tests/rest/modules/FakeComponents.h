#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "modules/ConfigurableComponent.h"
#include "modules/Module.h"
#include "modules/ModuleDispatcher.h"
#include "modules/PausableComponent.h"
#include "modules/RegisterModule.h"
#include "modules/StandbyRequester.h"
#include "rest/SettingsManagerInterface.h"

namespace Zembrix::Kzp::Test {

// Every call of every fake component, kept past the components' deletion.
inline std::vector<std::string>& AllComponentCalls() {
    static std::vector<std::string> calls;
    return calls;
}
inline std::mutex& AllComponentCallsMutex() {
    static std::mutex mutex;
    return mutex;
}
inline std::vector<std::string> ComponentCallsSoFar() {
    std::lock_guard lock(AllComponentCallsMutex());
    return AllComponentCalls();
}

// A module that accepts settings: answers as scripted and records each call
// as "<name>=<content>" (composites as "<composite>{<part>=<content>,...}").
class FakeComponent : public Module, public ConfigurableComponent {
public:
    using ConfigurableComponent::Configure;

    ConfigStatus Configure(const std::string& name, const std::string& content) override {
        return Record(name + "=" + content, name);
    }

    std::vector<std::string> Calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // Real-time wait for calls made by the settings worker.
    bool AwaitCalls(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
    }

    // Scripted answers, used in order; the last one repeats. OK when empty.
    std::vector<ConfigStatus> answers;
    // Called instead of the script when set; may throw.
    std::function<ConfigStatus(const std::string& name)> answer;

protected:
    ConfigStatus Record(const std::string& call, const std::string& name) {
        ConfigStatus status = ConfigStatus::OK;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(call);
            std::lock_guard all(AllComponentCallsMutex());
            AllComponentCalls().push_back(call);
            if (!answers.empty()) {
                status = answers[std::min(next_++, answers.size() - 1)];
            }
        }
        changed_.notify_all();
        return answer ? answer(name) : status;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> calls_;
    std::size_t next_ = 0;
};

// A component that takes composite settings.
class FakeCompositeComponent : public FakeComponent {
public:
    using FakeComponent::Configure;

    ConfigStatus Configure(const CompositeConfig& config) override {
        std::string call = config.name + "{";
        for (std::size_t i = 0; i < config.configs.size(); ++i) {
            call += (i ? "," : "") + config.configs[i].name + "=" + config.configs[i].content;
        }
        return Record(call + "}", config.name);
    }
};

// A module that registers itself with the settings manager during its own
// initialization, as real components do.
template <int Id>
class RegisteringComponent : public FakeComponent {
public:
    bool Initialize(const ModuleDispatcher& dispatcher) override {
        auto settings = dispatcher.GetInterface<SettingsManagerInterface>();
        for (const std::string& pattern : patterns) {
            settings->RegisterConfigurableComponent(pattern, *this);
        }
        return true;
    }
    std::vector<std::string> patterns;
};

template <int Id>
Module* NewRegisteringComponent() {
    return new RegisteringComponent<Id>();
}

template <int Id>
FakeComponent& AddRegisteringComponent(const std::string& name, std::vector<std::string> patterns) {
    auto& component = dynamic_cast<RegisteringComponent<Id>&>(
        *RegisterModule<>(name).CreateFromFunc<&NewRegisteringComponent<Id>>());
    component.patterns = std::move(patterns);
    return component;
}

}  // namespace Zembrix::Kzp::Test
