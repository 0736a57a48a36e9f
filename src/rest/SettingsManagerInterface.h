#pragma once
#include <string>
#include <vector>

#include "modules/ConfigurableComponent.h"

namespace Zembrix::Kzp {

// Registration of modules that accept named settings. The component must also
// be a Module (std::bad_cast otherwise); the manager holds a counted handle of
// it until the manager finishes.
class SettingsManagerInterface {
public:
    virtual ~SettingsManagerInterface() = default;

    // `namePattern` is a regular expression matched against the whole setting
    // name, ignoring letter case. Throws std::logic_error for a pattern that
    // does not compile or that this component registered already.
    virtual void RegisterConfigurableComponent(const std::string& namePattern, ConfigurableComponent& component) = 0;

    // A setting made of several named parts, delivered to the component's
    // composite Configure once every part has arrived. Throws
    // std::logic_error when the composite is known with another set of parts.
    virtual void RegisterConfigurableComponent(const std::string& compositeName,
                                               const std::vector<std::string>& partNames,
                                               ConfigurableComponent& component) = 0;
};

}  // namespace Zembrix::Kzp
