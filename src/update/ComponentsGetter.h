#pragma once
#include <string>

#include "update/Component.h"

namespace Zembrix::Kzp::RemInst {

// Names the installed-components list file; nothing on this platform reads it.
extern const char* const COMPONENT_LIST;

// Which product components are installed on the host. This platform has no
// source for that and reports an empty list.
class ComponentsGetter {
public:
    virtual ~ComponentsGetter() = default;

    virtual Components GetComponents() const;
    // {"components": [{"name": <text>, "installed": <bool>}, ...]}
    virtual std::string GetComponentsJson() const;

    // Throws on text that is not a JSON object, on a missing or non-array
    // "components", and on an element without a string "name" or a bool
    // "installed". A repeated name keeps its first entry.
    Components ParseJsonToComponents(const std::string& json) const;
};

}  // namespace Zembrix::Kzp::RemInst
