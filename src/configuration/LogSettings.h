#pragma once
#include <map>
#include <string>

#include "configuration/BaseType.h"
#include "logger/Severity.h"

namespace Zembrix::Kzp::ConfigurationTypes {

// "trace" .. "fatal" (exact case) to their level; any other text gives
// `defaultLevel`.
SeverityLevel GetLogSeverityFromString(std::string name, SeverityLevel defaultLevel);

// Section "logger": levels, log file naming, rotation, limits and format.
class LogSettings : public BaseType {
public:
    static constexpr const char* SectionName = "logger";

    // Always true. A list or map where plain values are expected in
    // "module_log_levels" or "log_output_config" raises a YAML exception,
    // which fails the whole section.
    bool FromYaml(const YAML::Node& node) override;

    unsigned long rotation_size = 10485760UL;
    unsigned long max_files = 512UL;
    unsigned long min_free_space = 4294967296UL;
    unsigned long max_size = 2147483648UL;
    std::string name_pattern = "%Y%m%d_%H%M%S_%5N.log";
    bool compression_active = false;
    SeverityLevel global_log_level = warning;
    std::map<std::string, SeverityLevel> module_log_levels;
    // Only the member "format" ("txt" or "json") of the entry "file" is used.
    std::map<std::string, std::map<std::string, std::string>> log_output_config;
    int retention_period = 0;
};

}  // namespace Zembrix::Kzp::ConfigurationTypes
