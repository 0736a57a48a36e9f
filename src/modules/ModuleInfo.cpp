/*
 * Ties a module's lifetime to its registry record, which holds one counted reference to the
 * module.
 */
#include "modules/ModuleInfo.h"

#include <utility>

#include "modules/Module.h"

namespace Zembrix::Kzp {

ModuleInfo::ModuleInfo(std::string name, TypeKey moduleType, Module* module)
    : name(std::move(name)), moduleType(moduleType), module(module) {}

ModuleInfo::~ModuleInfo() {
    if (Module* owned = module.Get()) {
        // The reference is released before the delete because the count lives inside the module.
        module.Reset();
        delete owned;
    }
}

}  // namespace Zembrix::Kzp
