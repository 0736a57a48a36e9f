#pragma once

namespace Zembrix::Kzp {

class Module;

// Counted, non-owning reference to a module: every live non-empty ModulePtr
// adds one to the module's reference count. It never deletes the module;
// only the module's registry record does.
class ModulePtr {
public:
    ModulePtr() noexcept = default;
    explicit ModulePtr(Module* module) noexcept;
    ModulePtr(const ModulePtr& other) noexcept;
    ModulePtr(ModulePtr&& other) noexcept;
    ModulePtr& operator=(const ModulePtr& other) noexcept;
    ModulePtr& operator=(ModulePtr&& other) noexcept;
    virtual ~ModulePtr();

    void Reset() noexcept;

    Module* Get() const noexcept { return module_; }
    Module* operator->() const noexcept { return module_; }
    Module& operator*() const noexcept { return *module_; }
    explicit operator bool() const noexcept { return module_ != nullptr; }

private:
    Module* module_ = nullptr;
};

}  // namespace Zembrix::Kzp
