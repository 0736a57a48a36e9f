#pragma once
// Force-included into every translation unit of the project (see
// cmake/YnxDependencies.cmake): RapidJSON's internal checks throw instead of
// aborting, so a malformed document becomes an error the caller can handle.
#include <stdexcept>

#ifndef RAPIDJSON_ASSERT
#define RAPIDJSON_ASSERT(x) \
    (static_cast<bool>(x) ? static_cast<void>(0) : throw ::std::logic_error("RapidJSON check failed: " #x))
#endif
