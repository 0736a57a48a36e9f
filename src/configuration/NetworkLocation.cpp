/*
 * Reads a location from the scalar under "http" and splits it into host and port; a missing or
 * non-scalar member fails.
 */
#include "configuration/NetworkLocation.h"

#include "configuration/TryExtractIPAndPort.h"

namespace Zembrix::Kzp::ConfigurationTypes {

bool NetworkLocation::FromYaml(const YAML::Node& node) {
    const YAML::Node http = node["http"];
    if (!http.IsDefined() || !http.IsScalar()) {
        return false;
    }
    return TryExtractIPAndPort(http.Scalar(), host, port);
}

}  // namespace Zembrix::Kzp::ConfigurationTypes
