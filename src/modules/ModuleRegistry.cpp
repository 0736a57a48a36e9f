/*
 * Keeps records_ (the owner of each record), the modules_ and interfaces_ lookups, and
 * registrationOrder_ in step on registration and deletion.
 */
#include "modules/ModuleRegistry.h"

#include <algorithm>
#include <stdexcept>

#include "modules/ModuleException.h"

namespace Zembrix::Kzp {

ModuleRegistry& ModuleRegistry::Get() {
    // Built on first use; the same instance is returned for the rest of the process.
    static ModuleRegistry registry;
    return registry;
}

ModuleRegistry::~ModuleRegistry() { ReleaseRecords(); }

void ModuleRegistry::ReleaseRecords() noexcept {
    for (auto& [key, record] : records_) {
        // Deliberately left alive: see the destructor and Destroy(false).
        static_cast<void>(record.release());
    }
    // Because release() dropped ownership above, this clear destroys no record.
    records_.clear();
}

const ModuleInfo* ModuleRegistry::RegisterModule(std::unique_ptr<const ModuleInfo> info) {
    const TypeKey key = info->moduleType;
    // On a duplicate key nullptr is returned, and the rejected record, with its module, is
    // destroyed when info leaves scope.
    if (modules_.contains(key)) {
        return nullptr;
    }
    const ModuleInfo* entered = info.get();
    records_.emplace(key, std::move(info));
    modules_.emplace(key, entered);
    registrationOrder_.push_back(key);
    return entered;
}

void ModuleRegistry::RegisterInterface(const ModuleInfo* info, const TypeKey& interfaceKey) {
    if (!modules_.contains(info->moduleType)) {
        throw ModuleException("Module hasn't been registered!");
    }
    // The first module to claim an interface keeps it; any later claim throws.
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
    // The record is erased last, after every table has forgotten it, and its destruction deletes
    // the module.
    records_.erase(moduleKey);
}

void ModuleRegistry::Destroy(bool deleteRecords) {
    if (deleteRecords) {
        records_.clear();
    } else {
        ReleaseRecords();
    }
    modules_.clear();
    interfaces_.clear();
    registrationOrder_.clear();
}

}  // namespace Zembrix::Kzp
