#include "configuration/LogSettings.h"

namespace Zembrix::Kzp::ConfigurationTypes {

SeverityLevel GetLogSeverityFromString(std::string name, SeverityLevel defaultLevel) {
    static const struct {
        const char* name;
        SeverityLevel level;
    } kLevels[] = {
        {"trace", trace}, {"debug", debug}, {"info", info}, {"warning", warning}, {"error", error}, {"fatal", fatal},
    };
    for (const auto& entry : kLevels) {
        if (name == entry.name) {
            return entry.level;
        }
    }
    return defaultLevel;
}

bool LogSettings::FromYaml(const YAML::Node& node) {
    // A value that does not convert leaves what the conversion stored; the
    // remaining keys are still read.
    InitFromYaml(node, "rotation_size", rotation_size);
    InitFromYaml(node, "max_files", max_files);
    InitFromYaml(node, "min_free_space", min_free_space);
    InitFromYaml(node, "max_size", max_size);
    InitFromYaml(node, "name_pattern", name_pattern);
    InitFromYaml(node, "compression_active", compression_active);
    InitFromYaml(node, "retention_period", retention_period);

    std::string globalLevel;
    InitFromYaml(node, "global_log_level", globalLevel);
    global_log_level = GetLogSeverityFromString(globalLevel, global_log_level);

    const YAML::Node moduleLevels = node["module_log_levels"];
    if (moduleLevels.IsDefined()) {
        // A member that is not a map gives no entries; a list or map as a
        // key or value raises and fails the section.
        std::map<std::string, std::string> names;
        YAML::convert<std::map<std::string, std::string>>::decode(moduleLevels, names);
        for (const auto& [channel, levelName] : names) {
            module_log_levels[channel] = GetLogSeverityFromString(levelName, global_log_level);
        }
    }

    const YAML::Node outputConfig = node["log_output_config"];
    if (outputConfig.IsDefined()) {
        YAML::convert<std::map<std::string, std::map<std::string, std::string>>>::decode(outputConfig,
                                                                                          log_output_config);
    }
    return true;
}

}  // namespace Zembrix::Kzp::ConfigurationTypes
