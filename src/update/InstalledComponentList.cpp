/*
 * Adapts the components getter to the registration hooks' list source and builds those hooks
 * around a default getter.
 */
#include "update/InstalledComponentList.h"

#include "logger/ScopeTracer.h"
#include "rest/TulvonRegHooks.h"

namespace Zembrix::Kzp::RemInst {

std::vector<ComponentListSource::Entry> InstalledComponentList::GetComponents() const {
    std::vector<Entry> entries;
    for (const Component& component : getter_->GetComponents()) {
        // Every state but installed, including installing and uninstalling, is reported as not
        // installed.
        entries.push_back(Entry{component.name, component.state == ComponentState::installed});
    }
    return entries;
}

Module* CreateTulvonRegHooksWithComponents() {
    ScopeTracer tracer(debug, "CreateTulvonRegHooksWithComponents()", "TulvonRegHooks");
    return new TulvonRegHooks(std::make_unique<InstalledComponentList>(std::make_unique<ComponentsGetter>()), false);
}

}  // namespace Zembrix::Kzp::RemInst
