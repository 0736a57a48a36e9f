#include "configuration/HTTPLogSettings.h"

namespace Zembrix::Kzp::ConfigurationTypes {

bool HTTPLogSettings::FromYaml(const YAML::Node& node) {
    const YAML::Node excluded = node["exclude_log_uri"];
    if (excluded.IsDefined()) {
        // A member that is not a list keeps the field as it is.
        YAML::convert<std::vector<std::string>>::decode(excluded, exclude_log_uri);
    }
    InitFromYaml(node, "response_log_limit", response_log_limit);
    return true;
}

}  // namespace Zembrix::Kzp::ConfigurationTypes
