#pragma once
#include <string>
#include <vector>

namespace Zembrix::Kzp {

// The host's product components as the pre-registration hook lists them.
// The update area knows them; the registration hooks see only this view, so
// that the REST area does not depend on the area built on top of it.
class ComponentListSource {
public:
    struct Entry {
        std::string name;
        bool installed = false;
    };

    virtual ~ComponentListSource() = default;
    // In the order the list is to be reported.
    virtual std::vector<Entry> GetComponents() const = 0;
};

// Stands in until the update area supplies the real list: this host reports
// no components.
class EmptyComponentList final : public ComponentListSource {
public:
    std::vector<Entry> GetComponents() const override { return {}; }
};

}  // namespace Zembrix::Kzp
