#pragma once
#include <string>
#include <vector>

namespace Zembrix::Kzp {

// Mix-in of a module that accepts named configurations from the settings
// manager. The object must also be a Module, which is how it is found.
class ConfigurableComponent {
public:
    enum class ConfigStatus { OK = 0, Failed = 1, Retry = 2 };

    struct Config {
        std::string name;
        std::string content;
    };

    // The parts of a composite setting, one per part name, in part-name order.
    struct CompositeConfig {
        std::string name;
        std::vector<Config> configs;
    };

    // "OK", "Retry", and "Failed" for every other value.
    static const char* ToString(ConfigStatus status) noexcept;

    virtual ConfigStatus Configure(const std::string& name, const std::string& content) = 0;
    // Throws std::logic_error unless the component accepts composite settings.
    virtual ConfigStatus Configure(const CompositeConfig& config);

protected:
    // Never deleted through this interface; the module's own destructor runs.
    ~ConfigurableComponent() = default;
};

}  // namespace Zembrix::Kzp
