/*
 * Fills enable_standby_healthchecks from the section key of the same name and always reports
 * success.
 */
#include "rest/StatusControllerConfig.h"

namespace Zembrix::Kzp {

bool StatusControllerConfig::FromYaml(const YAML::Node& node) {
    ConfigurationTypes::InitFromYaml(node, "enable_standby_healthchecks", enable_standby_healthchecks);
    return true;
}

}  // namespace Zembrix::Kzp
