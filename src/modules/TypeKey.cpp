/*
 * Turns a type key into the name shown in messages, dropping one leading '*'.
 */
#include "modules/TypeKey.h"

namespace Zembrix::Kzp {

std::string TypeKeyName(const TypeKey& key) {
    const char* name = key.name();
    if (*name == '*') {
        ++name;
    }
    return name;
}

}  // namespace Zembrix::Kzp
