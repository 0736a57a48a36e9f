#pragma once
#include <set>
#include <string>
#include <tuple>

namespace Zembrix::Kzp::RemInst {

enum class ComponentState : int {
    installed = 0,
    not_installed = 1,
    installing = 2,
    uninstalling = 3,
};

// One of the host's product components.
struct Component {
    std::string name;
    ComponentState state = ComponentState::not_installed;

    bool operator<(const Component& other) const {
        return std::tie(name, state) < std::tie(other.name, other.state);
    }
};

// The host's product components. This platform has none, so the set is empty.
class ComponentsGetter {
public:
    virtual ~ComponentsGetter() = default;
    virtual std::set<Component> GetComponents() const;
};

}  // namespace Zembrix::Kzp::RemInst
