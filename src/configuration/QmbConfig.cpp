/*
 * Decodes the "qmb" section. The library log level is matched by exact name against four texts,
 * and the resource-id flag is read as a bool. FromYaml ignores the level decoder's result, so an
 * unknown name is only logged and the field keeps its prior value.
 */
#include "configuration/QmbConfig.h"

#include "logger/Log.h"

namespace Zembrix::Kzp {

bool QmbConfig::FromYaml(const YAML::Node& node) {
    const YAML::Node level = node["log_level"];
    if (level.IsDefined()) {
        YAML::convert<QmbLogLevel>::decode(level, log_level);
    }
    ConfigurationTypes::InitFromYaml(node, "pqs_resource_id_required", pqs_resource_id_required);
    return true;
}

}  // namespace Zembrix::Kzp

namespace YAML {

bool convert<Zembrix::Kzp::QmbLogLevel>::decode(const Node& node, Zembrix::Kzp::QmbLogLevel& level) {
    using Zembrix::Kzp::QmbLogLevel;
    static const struct {
        const char* name;
        QmbLogLevel level;
    } kLevels[] = {
        {"error", QmbLogLevel::error},
        {"warning", QmbLogLevel::warning},
        {"info", QmbLogLevel::info},
        {"debug", QmbLogLevel::debug},
    };
    // as<std::string> throws for a list or map; the exception leaves FromYaml and fails the whole
    // section.
    const std::string name = node.as<std::string>();
    for (const auto& entry : kLevels) {
        if (name == entry.name) {
            level = entry.level;
            return true;
        }
    }
    // Reached only when no name matched; "Error" or "ERROR" ends here too.
    KZP_LOG("Qmb", Zembrix::Kzp::warning) << " unknown qmb  library log level: " << name;
    return false;
}

}  // namespace YAML
