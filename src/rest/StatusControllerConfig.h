#pragma once
#include "configuration/BaseType.h"

namespace Zembrix::Kzp {

// Section "status_controller".
class StatusControllerConfig : public ConfigurationTypes::BaseType {
public:
    static constexpr const char* SectionName = "status_controller";

    // Always true; a value that is not a YAML boolean keeps the default.
    bool FromYaml(const YAML::Node& node) override;

    // Offer GET "/standby", which tells whether some module asks for standby.
    bool enable_standby_healthchecks = false;
};

}  // namespace Zembrix::Kzp
