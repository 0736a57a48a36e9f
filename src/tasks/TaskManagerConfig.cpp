/*
 * Reads the task manager section from YAML, keeping the defaults for a missing, negative or
 * non-numeric retry interval.
 */
#include "tasks/TaskManagerConfig.h"

#include <string>

namespace Zembrix::Kzp::ConfigurationTypes {

bool TaskManager::FromYaml(const YAML::Node& node) {
    const YAML::Node interval = node["conditional_consume_retry_interval"];
    // A leading '-' is refused before conversion, so "-5" leaves the default 60 instead of
    // reaching the unsigned conversion.
    if (interval.IsDefined() && interval.IsScalar() && interval.Scalar().rfind('-', 0) != 0) {
        try {
            conditional_consume_retry_interval = interval.as<std::uint64_t>();
        } catch (const YAML::Exception&) {
            // Not a number: the default stays.
        }
    }
    InitFromYaml(node, "allow_work_without_pm", allow_work_without_pm);
    // Always reports success.
    return true;
}

}  // namespace Zembrix::Kzp::ConfigurationTypes
