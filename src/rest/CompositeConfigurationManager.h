#pragma once
#include <map>
#include <set>
#include <string>
#include <vector>

#include "modules/ConfigurableComponent.h"

namespace Zembrix::Kzp {

// Settings that a component needs together: a composite name and its part
// names. Keeps the last content of every part and, once all parts of a
// composite have arrived, hands the whole composite to the component at every
// arrival of one of its parts.
// Not locked: the settings manager calls it only under its own mutex.
class CompositeConfigurationManager {
public:
    bool IsComposite(const std::string& compositeName) const;
    // Exact, case-sensitive comparison with the part names.
    bool IsPartOfComposite(const std::string& name) const;
    // The first composite, by name, listing the part; empty when none does.
    std::string GetCompositeConfigNameByConfigName(const std::string& partName) const;
    std::set<std::string> GetConfigNames(const std::string& compositeName) const;

    // An empty list adds nothing, not even the composite.
    void Add(const std::string& compositeName, const std::vector<std::string>& partNames);
    // Drops the stored contents of the composite's parts and the composite.
    void Erase(const std::string& compositeName);

    // Stores the part's content; answers OK while other parts are missing
    // (the part is kept, so the caller treats it as taken), otherwise the
    // component's answer to the whole composite (Failed when it throws).
    ConfigurableComponent::ConfigStatus Configure(ConfigurableComponent& component, const std::string& partName,
                                                  const std::string& content);

private:
    std::map<std::string, std::set<std::string>> composites_;
    std::map<std::string, std::string> contents_;
};

}  // namespace Zembrix::Kzp
