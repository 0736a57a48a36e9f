/*
 * Keeps a module's reference count equal to the number of live non-empty ModulePtr objects on it:
 * building from a pointer or copying adds one, moving transfers it unchanged, and Reset or
 * destruction subtracts one.
 */
#include "modules/ModulePtr.h"

#include <utility>

#include "modules/Module.h"

namespace Zembrix::Kzp {

ModulePtr::ModulePtr(Module* module) noexcept : module_(module) {
    if (module_) {
        ++module_->references_;
    }
}

ModulePtr::ModulePtr(const ModulePtr& other) noexcept : ModulePtr(other.module_) {}

ModulePtr::ModulePtr(ModulePtr&& other) noexcept : module_(std::exchange(other.module_, nullptr)) {}

ModulePtr& ModulePtr::operator=(const ModulePtr& other) noexcept {
    if (this != &other) {
        // The copy is made first and the old target is released by the move: assigning a holder of
        // A over one of B raises A by one and lowers B by one.
        ModulePtr copy(other);
        *this = std::move(copy);
    }
    return *this;
}

ModulePtr& ModulePtr::operator=(ModulePtr&& other) noexcept {
    if (this != &other) {
        Reset();
        module_ = std::exchange(other.module_, nullptr);
    }
    return *this;
}

ModulePtr::~ModulePtr() {
    Reset();
}

void ModulePtr::Reset() noexcept {
    if (module_) {
        --module_->references_;
        module_ = nullptr;
    }
}

}  // namespace Zembrix::Kzp
