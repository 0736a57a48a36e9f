#pragma once
#include <map>
#include <memory>
#include <vector>

#include "modules/ModuleInfo.h"
#include "modules/TypeKey.h"

namespace Zembrix::Kzp {

// The process-wide table of modules and of the interfaces they offer.
// It has no lock: registration runs on the main thread before any module
// runs, lookups read it only while it no longer changes, and teardown changes
// it on the main thread after every module has finished.
class ModuleRegistry {
public:
    using ModuleMap = std::map<TypeKey, const ModuleInfo*>;
    using InterfaceMap = std::map<TypeKey, const ModuleInfo*>;

    static ModuleRegistry& Get();

    ModuleRegistry(const ModuleRegistry&) = delete;
    ModuleRegistry& operator=(const ModuleRegistry&) = delete;

    // Takes the record and enters it unless its module key is present
    // already, in which case the record (and so its module) is destroyed.
    // Returns the entered record, or nullptr.
    const ModuleInfo* RegisterModule(std::unique_ptr<const ModuleInfo> info);
    // Maps the interface key to the record of the module that offers it.
    void RegisterInterface(const ModuleInfo* info, const TypeKey& interfaceKey);

    const ModuleInfo* GetModule(const TypeKey& moduleKey) const;
    const ModuleMap& GetRegisteredModules() const noexcept { return modules_; }
    const InterfaceMap& GetRegisteredInterfaces() const noexcept { return interfaces_; }
    const std::vector<TypeKey>& GetModulesRegistrationOrder() const noexcept { return registrationOrder_; }

    // Forgets the module and its interfaces and destroys its record, which
    // deletes the module.
    void DeleteModule(const TypeKey& moduleKey);
    // Empties every table; with deleteRecords the records (and so the modules)
    // are destroyed first, in key order, otherwise they are merely forgotten.
    void Destroy(bool deleteRecords);

private:
    ModuleRegistry() = default;
    // Frees the tables only: records still present at process exit are not
    // destroyed, since their modules may be in any state by then.
    ~ModuleRegistry();
    // Lets every record go without destroying it.
    void ReleaseRecords() noexcept;

    // The owner of every entered record; modules_ is its lookup view.
    std::map<TypeKey, std::unique_ptr<const ModuleInfo>> records_;
    ModuleMap modules_;
    InterfaceMap interfaces_;
    std::vector<TypeKey> registrationOrder_;
};

}  // namespace Zembrix::Kzp
