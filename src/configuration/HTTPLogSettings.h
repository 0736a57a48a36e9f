#pragma once
#include <string>
#include <vector>

#include "configuration/BaseType.h"

namespace Zembrix::Kzp::ConfigurationTypes {

// Section "http_logging": which relayed HTTP exchanges have their bodies
// logged, and how much of a response body.
class HTTPLogSettings : public BaseType {
public:
    static constexpr const char* SectionName = "http_logging";

    // Always true. A list or map element in "exclude_log_uri" raises a YAML
    // exception, which fails the whole section.
    bool FromYaml(const YAML::Node& node) override;

    // Target prefixes whose bodies are not logged.
    std::vector<std::string> exclude_log_uri;
    // Most characters of a response body that are logged; 0 logs none.
    unsigned long response_log_limit = 0;
};

}  // namespace Zembrix::Kzp::ConfigurationTypes
