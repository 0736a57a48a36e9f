#pragma once
#include <vector>

#include "modules/InterfacePtr.h"
#include "modules/ModuleException.h"
#include "modules/ModuleManager.h"
#include "modules/TypeKey.h"

namespace Zembrix::Kzp {

// What a module is handed in Initialize, Start and Finalize: lookups of other
// modules' interfaces, owned by the calling module, and the stop flag.
class ModuleDispatcher {
public:
    ModuleDispatcher(const ModuleManager& manager, Module* caller) noexcept : manager_(manager), caller_(caller) {}

    // Throws ModuleException when no initialized module offers I.
    template <typename I>
    InterfacePtr<I> GetInterface() const;

    // One holder per initialized module that implements I, in key order.
    template <typename I>
    std::vector<InterfacePtr<I>> GetInterfaces() const;

    bool IsStopped() const noexcept { return manager_.IsStopped(); }

private:
    const ModuleManager& manager_;
    Module* caller_;
};

template <typename I>
InterfacePtr<I> ModuleDispatcher::GetInterface() const {
    InterfacePtr<I> holder(manager_.GetModule<I>(), caller_);
    if (!holder) {
        throw ModuleException("Couldn't get interface for type " + TypeKeyName(KeyOf<I>()));
    }
    return holder;
}

template <typename I>
std::vector<InterfacePtr<I>> ModuleDispatcher::GetInterfaces() const {
    std::vector<InterfacePtr<I>> holders;
    for (const auto& [key, info] : manager_.registry_.GetRegisteredModules()) {
        Module* module = info ? info->module.Get() : nullptr;
        if (module && module->IsInitialized() && dynamic_cast<I*>(module)) {
            holders.emplace_back(ModulePtr(module), caller_);
        }
    }
    return holders;
}

}  // namespace Zembrix::Kzp
