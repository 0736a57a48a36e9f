#pragma once
#include <cstdint>

#include "configuration/BaseType.h"

namespace Zembrix::Kzp::ConfigurationTypes {

// Section "network": the outgoing HTTP road's response read deadline.
class NetworkSettings : public BaseType {
public:
    static constexpr const char* SectionName = "network";

    bool FromYaml(const YAML::Node& node) override;

    // Seconds allowed for reading a response once the request is written.
    std::uint64_t read_timeout = 240;
};

}  // namespace Zembrix::Kzp::ConfigurationTypes
