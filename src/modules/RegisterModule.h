#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "modules/InterfacePtr.h"
#include "modules/Module.h"
#include "modules/ModuleException.h"
#include "modules/ModuleInfo.h"
#include "modules/ModuleRegistry.h"
#include "modules/TypeKey.h"

namespace Zembrix::Kzp {

// Registration builder of one module:
//   RegisterModule<Deps...>("Name").Implements<I>().CreateFromFunc<&Factory>();
// Deps are the interfaces the factory needs; it receives one InterfacePtr per
// dependency, in the order of Deps, each without owner.
template <typename... Deps>
class RegisterModule {
public:
    // The module's type key: one distinct type per factory and dependency list.
    template <auto Factory>
    struct ModuleFromFunc {};

    explicit RegisterModule(std::string name) : name_(std::move(name)), dependencies_{KeyOf<Deps>()...} {}

    template <typename I>
    RegisterModule& Implements() {
        interfaces_.push_back(KeyOf<I>());
        return *this;
    }

    // The records of the modules offering the dependencies, in the order of
    // Deps. Fails when the module key is taken or a dependency is missing.
    std::vector<const ModuleInfo*> CheckUniquenessAndDependencies(const TypeKey& moduleKey) {
        ModuleRegistry& registry = ModuleRegistry::Get();
        if (registry.GetModule(moduleKey)) {
            throw ModuleException("Module of same type '" + TypeKeyName(moduleKey) + "' is already registered.");
        }
        std::vector<const ModuleInfo*> records(dependencies_.size(), nullptr);
        const auto& interfaces = registry.GetRegisteredInterfaces();
        while (!dependencies_.empty()) {
            const TypeKey dependency = dependencies_.back();
            dependencies_.pop_back();
            const auto entry = interfaces.find(dependency);
            if (entry == interfaces.end() || !entry->second) {
                throw ModuleException("This module depends on '" + TypeKeyName(dependency) +
                                      "' that is not registered yet.");
            }
            records[dependencies_.size()] = entry->second;
        }
        return records;
    }

    // Enters the record, then the builder's interfaces from the last added to
    // the first. A failing interface leaves what was entered before it.
    void RegisterModuleAndInterfaces(std::unique_ptr<const ModuleInfo> record) {
        ModuleRegistry& registry = ModuleRegistry::Get();
        const ModuleInfo* info = registry.RegisterModule(std::move(record));
        if (info == nullptr) {
            throw ModuleException("Module is already registered.");
        }
        for (auto key = interfaces_.rbegin(); key != interfaces_.rend(); ++key) {
            registry.RegisterInterface(info, *key);
        }
    }

    // Registers the module built by Factory and returns it; the registry's
    // record owns it. Nothing is created when a check fails.
    template <auto Factory>
    Module* CreateFromFunc() {
        const TypeKey moduleKey = KeyOf<ModuleFromFunc<Factory>>();
        const std::vector<const ModuleInfo*> records = CheckUniquenessAndDependencies(moduleKey);
        std::unique_ptr<Module> module(CallFactory<Factory>(records, std::index_sequence_for<Deps...>{}));
        auto record = std::make_unique<ModuleInfo>(name_, moduleKey, module.get());
        Module* created = module.release();
        RegisterModuleAndInterfaces(std::move(record));
        return created;
    }

private:
    template <auto Factory, std::size_t... Index>
    static Module* CallFactory([[maybe_unused]] const std::vector<const ModuleInfo*>& records,
                               std::index_sequence<Index...>) {
        return Factory(InterfacePtr<Deps>(records[Index]->module, nullptr)...);
    }

    std::string name_;
    std::vector<TypeKey> interfaces_;
    std::vector<TypeKey> dependencies_;
};

}  // namespace Zembrix::Kzp
