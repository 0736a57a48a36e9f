#pragma once
#include <cstdint>

#include "configuration/BaseType.h"

namespace Zembrix::Kzp::ConfigurationTypes {

// Section "task_manager".
class TaskManager : public BaseType {
public:
    static constexpr const char* SectionName = "task_manager";

    bool FromYaml(const YAML::Node& node) override;

    // Seconds to wait after a skipped consume pass.
    std::uint64_t conditional_consume_retry_interval = 60;
    // Start without a policy manager (none exists in this agent).
    bool allow_work_without_pm = false;
};

}  // namespace Zembrix::Kzp::ConfigurationTypes
