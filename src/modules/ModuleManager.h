#pragma once
#include <atomic>
#include <vector>

#include "modules/Module.h"
#include "modules/ModuleException.h"
#include "modules/ModuleInfo.h"
#include "modules/ModulePtr.h"
#include "modules/ModuleRegistry.h"
#include "modules/TypeKey.h"

namespace Zembrix::Kzp {

// Drives every registered module through its lifecycle: initialization and
// start in registration order, periodic re-raising of background failures,
// and teardown in reverse order with proof that nothing still uses a module
// when it is finalized. Holds the process's stop flag.
class ModuleManager {
public:
    ModuleManager();
    ModuleManager(const ModuleManager&) = delete;
    ModuleManager& operator=(const ModuleManager&) = delete;
    // Runs Destroy(); a standard exception is reported on the error stream.
    ~ModuleManager();

    void Stop() noexcept;
    bool IsStopped() const noexcept;

    void InitializeAllModules();
    // Initializes first when that has not been done; starts no further module
    // once a stop was requested.
    void StartAllModules();
    // Re-raises the first stored failure of a module's background task as
    // "Exception caught in module <name>: <text>".
    void PropagateExceptions() const;
    // Tears every module down; later calls return at once.
    void Destroy();

    // The module that offers I, or an empty reference when none does.
    template <typename I>
    ModulePtr GetModule() const;

private:
    friend class ModuleDispatcher;

    void TearDown(const std::vector<TypeKey>& order);

    ModuleRegistry& registry_;
    bool initialized_ = false;
    bool deinitialized_ = false;
    std::atomic<bool> stopped_{false};
};

template <typename I>
ModulePtr ModuleManager::GetModule() const {
    if (deinitialized_) {
        throw ModuleException("Modules are de-initialized.");
    }
    const auto& interfaces = registry_.GetRegisteredInterfaces();
    const auto entry = interfaces.find(KeyOf<I>());
    if (entry == interfaces.end() || !entry->second) {
        return {};
    }
    const ModuleInfo* info = registry_.GetModule(entry->second->moduleType);
    if (!info) {
        return {};
    }
    ModulePtr module(info->module);
    if (!module || !module->IsInitialized()) {
        throw ModuleException("Module '" + info->name + "' not initialized.");
    }
    return module;
}

}  // namespace Zembrix::Kzp
