/*
 * Fills the two settings from their YAML keys, changing each only when its key is present and
 * holds a usable value.
 */
#include "rest/RebootDetectorConfig.h"

namespace Zembrix::Kzp {

bool RebootDetectorConfig::FromYaml(const YAML::Node& node) {
    if (const YAML::Node duration = node["uptime_duration"]; duration.IsDefined()) {
        std::int64_t value = 0;
        if (YAML::convert<std::int64_t>::decode(duration, value)) {
            uptime_duration = value;
        }
    }
    // A sequence or map under this key is ignored rather than read.
    if (const YAML::Node name = node["start_timestamp_file_name"]; name.IsDefined() && name.IsScalar()) {
        start_timestamp_file_name = name.Scalar();
    }
    return true;
}

}  // namespace Zembrix::Kzp
