/*
 * Holds the update controller's settings and their defaults, every duration kept as nanoseconds;
 * FromYaml overwrites only the fields whose keys the section supplies with readable values.
 */
#pragma once
#include <chrono>

#include "configuration/BaseType.h"

namespace Zembrix::Kzp::RemInst {

// Section "update_controller". Durations are given in whole seconds, the
// Active Directory one in minutes.
class UpdateControllerConfig : public ConfigurationTypes::BaseType {
public:
    static constexpr const char* SectionName = "update_controller";

    bool FromYaml(const YAML::Node& node) override;

    std::chrono::nanoseconds update_requests_polling_interval = std::chrono::seconds(60);
    std::chrono::nanoseconds awaiting_update_finish_timeout = std::chrono::seconds(1500);
    std::chrono::nanoseconds delay_before_component_removing = std::chrono::seconds(60);
    // Read from the section in minutes rather than seconds; the default of 1440 minutes is one
    // day.
    std::chrono::nanoseconds active_directory_deployment_task_timeout_minutes = std::chrono::minutes(1440);
    bool track_dynamically_installed_components = false;
    bool on_premise = false;
};

}  // namespace Zembrix::Kzp::RemInst
