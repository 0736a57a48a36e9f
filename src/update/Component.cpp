/*
 * Converts component states to and from their text names through one two-way table, and prints
 * states and components as text.
 */
#include "update/Component.h"

namespace Zembrix::Kzp::RemInst {

const Utils::Bimap<ComponentState, std::string> COMPONENT_STATE_TO_STRING{
    {ComponentState::installed, "installed"},
    {ComponentState::not_installed, "not_installed"},
    {ComponentState::installing, "installing"},
    {ComponentState::uninstalling, "uninstalling"},
};

std::string ToString(ComponentState state) { return COMPONENT_STATE_TO_STRING.Left(state); }

// Throws std::out_of_range for any name outside the four in the table, such as "Installed" with a
// capital letter.
ComponentState ComponentStateFromString(const std::string& name) { return COMPONENT_STATE_TO_STRING.Right(name); }

std::ostream& operator<<(std::ostream& os, ComponentState state) { return os << ToString(state); }

std::ostream& operator<<(std::ostream& os, const Component& component) {
    return os << "{" << component.name << ", " << ToString(component.state) << "}";
}

}  // namespace Zembrix::Kzp::RemInst
