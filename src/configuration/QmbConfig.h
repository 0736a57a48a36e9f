#pragma once
#include "configuration/BaseType.h"

namespace Zembrix::Kzp {

// Log levels of the agent-core client library, by the library's values.
enum class QmbLogLevel : int {
    error = 0,
    warning = 1,
    info = 2,
    debug = 3,
};

// Section "qmb": settings of the agent-core client library.
class QmbConfig : public ConfigurationTypes::BaseType {
public:
    static constexpr const char* SectionName = "qmb";

    // Always true. A key whose value does not convert keeps its field; a
    // "log_level" that is a list or a map raises a YAML exception, which
    // fails the whole section.
    bool FromYaml(const YAML::Node& node) override;

    QmbLogLevel log_level = QmbLogLevel::debug;
    bool pqs_resource_id_required = true;
};

}  // namespace Zembrix::Kzp

namespace YAML {
template <>
struct convert<Zembrix::Kzp::QmbLogLevel> {
    // "error", "warning", "info" or "debug"; a null reads as the text "null".
    // An unknown name is logged as a warning on the channel "Qmb" and gives
    // false; a list or a map raises.
    static bool decode(const Node& node, Zembrix::Kzp::QmbLogLevel& level);
};
}  // namespace YAML
