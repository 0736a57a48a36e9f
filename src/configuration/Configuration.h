#pragma once
#include <memory>
#include <stdexcept>
#include <string>

#include <yaml-cpp/yaml.h>

#include "configuration/BaseType.h"

namespace Zembrix::Kzp {

// The process-wide holder of the unit's YAML document. It is loaded during
// start-up, on the main thread, and only read afterwards; it has no lock.
class Configuration {
public:
    static Configuration& Get();

    void SetDefaultFolderToConfigFile();
    // Loads "<folder>/<unit name>.yaml".
    void SetFolderToConfigFile(const std::string& folder);
    // Loads the file; a file that cannot be read or parsed leaves no document.
    void SetConfigFilePath(const std::string& path);

    // Reads T's section; throws std::runtime_error when it cannot.
    template <typename T>
    T GetRequiredSetting() const;

    // Reads T's section; the default record when GetRequiredSetting throws
    // a runtime error.
    template <typename T, typename... Args>
    T GetSetting(Args&&... args) const noexcept;

private:
    Configuration();
    [[noreturn]] static void ThrowNotLoaded();
    [[noreturn]] static void ThrowYamlFailure(const YAML::Exception& e);

    std::unique_ptr<YAML::Node> document_;
};

}  // namespace Zembrix::Kzp

namespace YAML {
template <typename T>
struct convert<Zembrix::Kzp::ConfigurationTypes::ConfigurationTypeWrapper<T>> {
    static bool decode(const Node& root, Zembrix::Kzp::ConfigurationTypes::ConfigurationTypeWrapper<T>& wrapper) {
        const Node section = root[T::SectionName];
        if (!section.IsDefined()) {
            return false;
        }
        return wrapper.value.FromYaml(section);
    }
};
}  // namespace YAML

namespace Zembrix::Kzp {

template <typename T>
T Configuration::GetRequiredSetting() const {
    if (!document_) {
        ThrowNotLoaded();
    }
    try {
        const YAML::Node& root = *document_;
        if (!root.IsDefined()) {
            throw YAML::InvalidNode("");
        }
        if (root.IsNull()) {
            throw YAML::TypedBadConversion<ConfigurationTypes::ConfigurationTypeWrapper<T>>(root.Mark());
        }
        return root.template as<ConfigurationTypes::ConfigurationTypeWrapper<T>>().value;
    } catch (const YAML::Exception& e) {
        ThrowYamlFailure(e);
    }
}

template <typename T, typename... Args>
T Configuration::GetSetting(Args&&... args) const noexcept {
    try {
        return GetRequiredSetting<T>();
    } catch (const std::runtime_error&) {
        return T(std::forward<Args>(args)...);
    }
}

}  // namespace Zembrix::Kzp
