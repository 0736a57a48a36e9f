#pragma once
#include <cstdint>
#include <string>
#include <utility>

#include "configuration/BaseType.h"

namespace Zembrix::Kzp::ConfigurationTypes {

// A host and TCP port, written in the file as one text "<host>:<port>"
// under the key "http".
class NetworkLocation : public BaseType {
public:
    NetworkLocation() = default;
    NetworkLocation(std::string hostName, std::uint16_t portNumber) : host(std::move(hostName)), port(portNumber) {}

    // True when "http" holds a valid location; otherwise both fields keep
    // their values.
    bool FromYaml(const YAML::Node& node) override;

    std::string host;
    std::uint16_t port = 0;
};

// Section "listen": where the agent's local REST server listens.
class UnitLocation : public NetworkLocation {
public:
    static constexpr const char* SectionName = "listen";

    UnitLocation() : NetworkLocation("127.0.0.1", 9772) {}
};

}  // namespace Zembrix::Kzp::ConfigurationTypes
