#pragma once
#include <cstdint>
#include <string>

#include "configuration/BaseType.h"

namespace Zembrix::Kzp {

// Section "reboot_detector".
class RebootDetectorConfig : public ConfigurationTypes::BaseType {
public:
    static constexpr const char* SectionName = "reboot_detector";

    // Always true; a key whose value does not convert keeps its default.
    bool FromYaml(const YAML::Node& node) override;

    // A start without a readable previous start time counts as following a
    // reboot when the machine has been up for less than this.
    std::int64_t uptime_duration = 300000;
    // Inside the unit's working directory; empty means that nothing is stored.
    std::string start_timestamp_file_name;
};

}  // namespace Zembrix::Kzp
