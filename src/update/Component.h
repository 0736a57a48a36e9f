#pragma once
#include <cstdint>
#include <ostream>
#include <set>
#include <string>

#include "update/Bimap.h"

namespace Zembrix::Kzp::RemInst {

// Only installed and not_installed are stored or accepted from outside; the
// other two are derived for components with a queued action.
enum class ComponentState : std::int32_t {
    installed = 0,
    not_installed = 1,
    installing = 2,
    uninstalling = 3,
};

extern const Utils::Bimap<ComponentState, std::string> COMPONENT_STATE_TO_STRING;

std::string ToString(ComponentState state);
ComponentState ComponentStateFromString(const std::string& name);
std::ostream& operator<<(std::ostream& os, ComponentState state);

// Ordered and found by name alone, so a set holds one entry per name and
// keeps the first state inserted for it.
struct Component {
    std::string name;
    ComponentState state = ComponentState::not_installed;

    bool operator<(const Component& other) const { return name < other.name; }
};

using Components = std::set<Component>;

std::ostream& operator<<(std::ostream& os, const Component& component);

}  // namespace Zembrix::Kzp::RemInst
