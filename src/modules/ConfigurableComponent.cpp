/*
 * Gives configurable modules a status-to-text helper and a composite Configure that refuses unless
 * a module overrides it.
 */
#include "modules/ConfigurableComponent.h"

#include <stdexcept>

namespace Zembrix::Kzp {

const char* ConfigurableComponent::ToString(ConfigStatus status) noexcept {
    switch (status) {
        case ConfigStatus::OK:
            return "OK";
        case ConfigStatus::Retry:
            return "Retry";
        // This branch covers Failed and also any value cast into the enum from outside its range.
        default:
            return "Failed";
    }
}

ConfigurableComponent::ConfigStatus ConfigurableComponent::Configure(const CompositeConfig&) {
    throw std::logic_error("Component does not support composite configs");
}

}  // namespace Zembrix::Kzp
