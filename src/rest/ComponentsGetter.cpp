/*
 * Reports the host's product components; the set returned here is always empty.
 */
#include "rest/ComponentsGetter.h"

namespace Zembrix::Kzp::RemInst {

std::set<Component> ComponentsGetter::GetComponents() const {
    return {};
}

}  // namespace Zembrix::Kzp::RemInst
