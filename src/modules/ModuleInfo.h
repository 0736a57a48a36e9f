#pragma once
#include <string>

#include "modules/ModulePtr.h"
#include "modules/TypeKey.h"

namespace Zembrix::Kzp {

// The registry's record of one module. The record owns the module: destroying
// it deletes the module whatever its reference count says, which is why
// teardown checks the count before it lets records go.
class ModuleInfo {
public:
    ModuleInfo(std::string name, TypeKey moduleType, Module* module);
    ModuleInfo(const ModuleInfo&) = delete;
    ModuleInfo& operator=(const ModuleInfo&) = delete;
    virtual ~ModuleInfo();

    std::string name;
    TypeKey moduleType;
    ModulePtr module;
};

}  // namespace Zembrix::Kzp
