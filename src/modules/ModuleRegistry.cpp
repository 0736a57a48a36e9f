#include "modules/ModuleRegistry.h"

#include <algorithm>
#include <stdexcept>

#include "modules/ModuleException.h"

namespace Zembrix::Kzp {

ModuleRegistry& ModuleRegistry::Get() {
    static ModuleRegistry registry;
    return registry;
}

void ModuleRegistry::RegisterModule(const ModuleInfo* info) {
    if (modules_.emplace(info->moduleType, info).second) {
        registrationOrder_.push_back(info->moduleType);
    }
}

void ModuleRegistry::RegisterInterface(const ModuleInfo* info, const TypeKey& interfaceKey) {
    if (!modules_.contains(info->moduleType)) {
        throw ModuleException("Module hasn't been registered!");
    }
    if (!interfaces_.emplace(interfaceKey, info).second) {
        throw ModuleException("Interface registered multiple times!");
    }
}

const ModuleInfo* ModuleRegistry::GetModule(const TypeKey& moduleKey) const {
    const auto found = modules_.find(moduleKey);
    return found == modules_.end() ? nullptr : found->second;
}

void ModuleRegistry::DeleteModule(const TypeKey& moduleKey) {
    const auto found = modules_.find(moduleKey);
    if (found == modules_.end()) {
        throw std::logic_error("Module " + TypeKeyName(moduleKey) + " is not registred");
    }
    const ModuleInfo* info = found->second;
    modules_.erase(found);
    // Every entry of the module goes, so that no interface entry is left
    // naming a destroyed record.
    std::erase_if(interfaces_, [info](const auto& entry) { return entry.second == info; });
    std::erase(registrationOrder_, moduleKey);
    delete info;
}

void ModuleRegistry::Destroy(bool deleteRecords) {
    if (deleteRecords) {
        for (const auto& [key, info] : modules_) {
            delete info;
        }
    }
    modules_.clear();
    interfaces_.clear();
    registrationOrder_.clear();
}

}  // namespace Zembrix::Kzp
