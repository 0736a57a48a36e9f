#pragma once
#include <string>
#include <typeindex>
#include <typeinfo>

namespace Zembrix::Kzp {

// Modules and interfaces are keyed by their run-time type identity; ordered
// containers of keys follow the platform's type-identity order.
using TypeKey = std::type_index;

template <typename T>
TypeKey KeyOf() {
    return TypeKey(typeid(T));
}

// The key's type name as the run-time type information spells it, without the
// leading '*' that some names carry; this is the form messages show.
std::string TypeKeyName(const TypeKey& key);

}  // namespace Zembrix::Kzp
