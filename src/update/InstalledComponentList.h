#pragma once
#include <memory>
#include <vector>

#include "rest/ComponentListSource.h"
#include "update/ComponentsGetter.h"

namespace Zembrix::Kzp {
class Module;
}

namespace Zembrix::Kzp::RemInst {

// The registration hooks' view of the host's installed components, read
// from the components getter at every call.
class InstalledComponentList final : public ComponentListSource {
public:
    explicit InstalledComponentList(std::unique_ptr<ComponentsGetter> getter) : getter_(std::move(getter)) {}
    std::vector<Entry> GetComponents() const override;

private:
    std::unique_ptr<ComponentsGetter> getter_;
};

// The registration hooks, with the pre-registration hook answering the
// installed components (it answers them only in update-controller mode).
Module* CreateTulvonRegHooksWithComponents();

}  // namespace Zembrix::Kzp::RemInst
