/*
 * Records a stand-by request in the shared atomic flag, which the parameter name shadows.
 */
#include "modules/PausableComponent.h"

namespace Zembrix::Kzp {

void PausableComponent::SetStandBy(bool standby) {
    this->standby.store(standby);
}

}  // namespace Zembrix::Kzp
