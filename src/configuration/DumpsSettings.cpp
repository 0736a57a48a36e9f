/*
 * Fills the "dumps" record from its "enabled" and "count" keys and always reports success.
 */
#include "configuration/DumpsSettings.h"

namespace Zembrix::Kzp::ConfigurationTypes {

bool DumpsSettings::FromYaml(const YAML::Node& node) {
    InitFromYaml(node, "enabled", enabled);
    InitFromYaml(node, "count", count);
    return true;
}

}  // namespace Zembrix::Kzp::ConfigurationTypes
