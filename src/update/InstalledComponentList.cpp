#include "update/InstalledComponentList.h"

#include "rest/TulvonRegHooks.h"

namespace Zembrix::Kzp::RemInst {

std::vector<ComponentListSource::Entry> InstalledComponentList::GetComponents() const {
    std::vector<Entry> entries;
    for (const Component& component : getter_->GetComponents()) {
        entries.push_back(Entry{component.name, component.state == ComponentState::installed});
    }
    return entries;
}

Module* CreateTulvonRegHooksWithComponents() {
    return new TulvonRegHooks(std::make_unique<InstalledComponentList>(std::make_unique<ComponentsGetter>()), false);
}

}  // namespace Zembrix::Kzp::RemInst
