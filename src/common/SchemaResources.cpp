/*
 * Looks up resources in the build-generated table by a linear scan that stops at the all-zero
 * terminator; the name ordering is not used. All three lookups share that scan and differ only in
 * how they report a miss.
 */
#include "common/SchemaResources.h"

#include <string_view>

namespace {

// A name with an embedded NUL never matches: the whole name is compared.
const ResourceFile* FindResource(std::string_view name) {
    for (const ResourceFile* record = _resource_files; record->name != nullptr; ++record) {
        if (std::string_view(record->name) == name) {
            return record;
        }
    }
    return nullptr;
}

}  // namespace

bool ResourceExists(const char* name) {
    return name != nullptr && FindResource(name) != nullptr;
}

const unsigned char* ResourceData(const char* name) {
    const ResourceFile* record = name != nullptr ? FindResource(name) : nullptr;
    return record != nullptr ? record->data : nullptr;
}

bool LoadResource(const std::string& name, std::string* out) {
    const ResourceFile* record = FindResource(name);
    if (record == nullptr || out == nullptr) {
        return false;
    }
    // Copies exactly size bytes, so data containing NUL bytes survives intact.
    out->assign(reinterpret_cast<const char*>(record->data), static_cast<std::size_t>(record->size));
    return true;
}
