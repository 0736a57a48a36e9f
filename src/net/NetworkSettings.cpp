#include "net/NetworkSettings.h"

namespace Zembrix::Kzp::ConfigurationTypes {

bool NetworkSettings::FromYaml(const YAML::Node& node) {
    const YAML::Node value = node["read_timeout"];
    if (!value.IsDefined()) {
        return false;
    }
    // yaml-cpp's own unsigned conversion: scalar only, no minus sign, base
    // from the prefix, nothing but white space after the number.
    std::uint64_t seconds = 0;
    if (!YAML::convert<std::uint64_t>::decode(value, seconds)) {
        return false;
    }
    read_timeout = seconds;
    return true;
}

}  // namespace Zembrix::Kzp::ConfigurationTypes
