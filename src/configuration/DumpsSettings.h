#pragma once
#include "configuration/BaseType.h"

namespace Zembrix::Kzp::ConfigurationTypes {

// Section "dumps": whether start-up raises the core-dump limit.
class DumpsSettings : public BaseType {
public:
    static constexpr const char* SectionName = "dumps";

    // Always true.
    bool FromYaml(const YAML::Node& node) override;

    bool enabled = false;
    int count = 0;
};

}  // namespace Zembrix::Kzp::ConfigurationTypes
