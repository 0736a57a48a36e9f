/*
 * Reports the host's components by producing a components JSON text and parsing it into a set.
 * GetComponentsJson is the virtual source, and the version here always yields an empty list, so
 * GetComponents returns no components unless a subclass overrides that source.
 */
#include "update/ComponentsGetter.h"

#include <stdexcept>

#include "common/Json.h"
#include "common/JsonHelpers.h"
#include "logger/Log.h"
#include "logger/ScopeTracer.h"

namespace Zembrix::Kzp::RemInst {
namespace {
const char* const kChannel = "ComponentsGetter";
}

const char* const COMPONENT_LIST = "component_list.json";

Components ComponentsGetter::GetComponents() const { return ParseJsonToComponents(GetComponentsJson()); }

std::string ComponentsGetter::GetComponentsJson() const {
    KZP_LOG(kChannel, debug) << "GetComponents in not implemented for current platform. Returning empty components set.";
    return R"({"components" : []})";
}

Components ComponentsGetter::ParseJsonToComponents(const std::string& json) const {
    ScopeTracer tracer(debug, "ParseJsonToComponents()", kChannel);
    KZP_LOG(kChannel, debug) << json;
    const rapidjson::Document document = json::ParseObject(json);
    const auto list = document.FindMember("components");
    // A document without "components", or with a non-array value there, is an error. An empty
    // array is not an error and yields an empty set.
    if (list == document.MemberEnd() || !list->value.IsArray()) {
        const std::string message = "Failed to get components from json: " + json;
        KZP_LOG(kChannel, error) << message;
        throw std::runtime_error(message);
    }
    Components components;
    for (const auto& element : list->value.GetArray()) {
        const std::string name = json::ParseString(element, "name");
        const bool installed = json::ParseBool(element, "installed");
        // Only a true "installed" maps to installed and false gives not_installed, so the
        // installing and uninstalling states never come from this JSON.
        components.insert(Component{name, installed ? ComponentState::installed : ComponentState::not_installed});
    }
    return components;
}

}  // namespace Zembrix::Kzp::RemInst
