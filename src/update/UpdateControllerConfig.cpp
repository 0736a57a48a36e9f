#include "update/UpdateControllerConfig.h"

#include <string>

namespace Zembrix::Kzp::RemInst {

namespace {

// A number in the text's own base; a value that does not read, or that no
// duration can hold, leaves the field as it was.
template <typename Unit>
void ReadDuration(const YAML::Node& node, const std::string& key, std::chrono::nanoseconds& value) {
    long number = 0;
    constexpr long kLimit = std::chrono::nanoseconds::max().count() / std::chrono::nanoseconds(Unit(1)).count();
    if (ConfigurationTypes::InitFromYaml(node, key, number) && number <= kLimit && number >= -kLimit) {
        value = std::chrono::duration_cast<std::chrono::nanoseconds>(Unit(number));
    }
}

}  // namespace

bool UpdateControllerConfig::FromYaml(const YAML::Node& node) {
    ReadDuration<std::chrono::seconds>(node, "update_requests_polling_interval", update_requests_polling_interval);
    ReadDuration<std::chrono::seconds>(node, "awaiting_update_finish_timeout", awaiting_update_finish_timeout);
    ReadDuration<std::chrono::seconds>(node, "delay_before_component_removing", delay_before_component_removing);
    ReadDuration<std::chrono::minutes>(node, "active_directory_deployment_task_timeout_minutes",
                                       active_directory_deployment_task_timeout_minutes);
    ConfigurationTypes::InitFromYaml(node, "track_dynamically_installed_components",
                                     track_dynamically_installed_components);
    ConfigurationTypes::InitFromYaml(node, "on_premise", on_premise);
    return true;
}

}  // namespace Zembrix::Kzp::RemInst
