/*
 * Groups setting parts into named composites and keeps each part's latest content until a
 * composite is complete. Configure stores the arriving part and finds its composite by scanning
 * the composite map. Only when every listed part has stored content does it build one
 * CompositeConfig and pass it to the component. Erase drops both the composite and its parts'
 * stored contents, so a composite added again starts collecting afresh. The two maps are read and
 * written without any locking here.
 */
#include "rest/CompositeConfigurationManager.h"

#include <exception>

#include "logger/Log.h"

namespace Zembrix::Kzp {
namespace {

const char* const kChannel = "SettingsManager";

}  // namespace

bool CompositeConfigurationManager::IsComposite(const std::string& compositeName) const {
    return composites_.contains(compositeName);
}

bool CompositeConfigurationManager::IsPartOfComposite(const std::string& name) const {
    // Reuses the lookup: an empty composite name means no composite lists the part.
    return !GetCompositeConfigNameByConfigName(name).empty();
}

std::string CompositeConfigurationManager::GetCompositeConfigNameByConfigName(const std::string& partName) const {
    for (const auto& [composite, parts] : composites_) {
        if (parts.contains(partName)) {
            return composite;
        }
    }
    return {};
}

std::set<std::string> CompositeConfigurationManager::GetConfigNames(const std::string& compositeName) const {
    const auto found = composites_.find(compositeName);
    return found == composites_.end() ? std::set<std::string>{} : found->second;
}

void CompositeConfigurationManager::Add(const std::string& compositeName, const std::vector<std::string>& partNames) {
    for (const std::string& part : partNames) {
        // Parts already listed are kept, so Add extends an existing composite rather than
        // replacing its set.
        composites_[compositeName].insert(part);
    }
}

void CompositeConfigurationManager::Erase(const std::string& compositeName) {
    const auto found = composites_.find(compositeName);
    if (found == composites_.end()) {
        return;
    }
    for (const std::string& part : found->second) {
        contents_.erase(part);
    }
    composites_.erase(found);
}

ConfigurableComponent::ConfigStatus CompositeConfigurationManager::Configure(ConfigurableComponent& component,
                                                                             const std::string& partName,
                                                                             const std::string& content) {
    using ConfigStatus = ConfigurableComponent::ConfigStatus;
    // A part that no composite lists gets an empty name here; GetConfigNames then yields no parts,
    // so the component is called at once with an empty composite name and no configs.
    const std::string compositeName = GetCompositeConfigNameByConfigName(partName);
    // Stored before the completeness check, so a later part of the same composite finds it.
    contents_[partName] = content;

    ConfigurableComponent::CompositeConfig composite{compositeName, {}};
    for (const std::string& part : GetConfigNames(compositeName)) {
        const auto stored = contents_.find(part);
        if (stored == contents_.end()) {
            KZP_LOG(kChannel, debug) << "Configurable component " << part
                                     << " is awaiting other parts of composite config " << compositeName;
            // Example: with parts a and b and only a stored, the call answers OK without calling
            // the component.
            return ConfigStatus::OK;
        }
        composite.configs.push_back({part, stored->second});
    }

    ConfigStatus status = ConfigStatus::Failed;
    try {
        status = component.Configure(composite);
        KZP_LOG(kChannel, debug) << "Configurable component " << compositeName << " returned status "
                                 << ConfigurableComponent::ToString(status);
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, error) << "Configurable component " << compositeName
                                 << " threw an exception: " << e.what();
        status = ConfigStatus::Failed;
    }
    if (status == ConfigStatus::Failed) {
        // Settings may carry secrets: only their size reaches the log.
        KZP_LOG(kChannel, error) << "Failed to apply config: " << partName << " (" << content.size() << " bytes)";
    }
    return status;
}

}  // namespace Zembrix::Kzp
