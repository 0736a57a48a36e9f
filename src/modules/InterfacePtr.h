#pragma once
#include <utility>

#include "modules/Module.h"
#include "modules/ModulePtr.h"

namespace Zembrix::Kzp {

// Holder of another module's interface I. It counts on both ends: the target
// module's reference count (always, while it has a target) and the owning
// module's count of owned holders (only when the target implements I).
// Teardown relies on both counts to prove that modules are no longer used.
template <typename I>
class InterfacePtr {
public:
    InterfacePtr() noexcept = default;

    InterfacePtr(ModulePtr target, Module* owner) noexcept : target_(std::move(target)) {
        if (owner && Get()) {
            owner_ = owner;
            ++owner_->ownedInterfaces_;
        }
    }

    InterfacePtr(const InterfacePtr& other) noexcept { CopyFrom(other); }

    InterfacePtr(InterfacePtr&& other) noexcept
        : target_(std::move(other.target_)), owner_(std::exchange(other.owner_, nullptr)) {}

    InterfacePtr& operator=(const InterfacePtr& other) noexcept {
        CopyFrom(other);
        return *this;
    }

    InterfacePtr& operator=(InterfacePtr&& other) noexcept {
        if (this != &other) {
            Reset();
            target_ = std::move(other.target_);
            owner_ = std::exchange(other.owner_, nullptr);
        }
        return *this;
    }

    virtual ~InterfacePtr() { Reset(); }

    // Makes this holder a counted copy of `other`: a new reference on its
    // target and one more owned holder for its owner. Whatever this holder
    // held before is released first, so its previous owner's count stays
    // exact even when the holder was not empty.
    void CopyFrom(const InterfacePtr& other) noexcept {
        if (this == &other) {
            return;
        }
        Reset();
        target_ = other.target_;
        if (other.owner_) {
            owner_ = other.owner_;
            ++owner_->ownedInterfaces_;
        }
    }

    void Reset() noexcept {
        if (owner_) {
            --owner_->ownedInterfaces_;
            owner_ = nullptr;
        }
        target_.Reset();
    }

    // Cross-casts the target at each use; null when there is no target or it
    // does not implement I.
    I* Get() const noexcept { return target_ ? dynamic_cast<I*>(target_.Get()) : nullptr; }
    I* operator->() const noexcept { return Get(); }
    I& operator*() const noexcept { return *Get(); }
    explicit operator bool() const noexcept { return Get() != nullptr; }

private:
    ModulePtr target_;
    Module* owner_ = nullptr;
};

}  // namespace Zembrix::Kzp
