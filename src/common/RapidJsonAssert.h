#pragma once
// Force-included into every translation unit of the project (see
// cmake/YnxDependencies.cmake): RapidJSON's internal checks throw instead of
// aborting, so a malformed document becomes an error the caller can handle.
// Parsing is iterative in every translation unit, whatever it includes first:
// a recursive parse overflows the stack on a deeply nested document.
#include <stdexcept>

#ifdef RAPIDJSON_PARSE_DEFAULT_FLAGS
#error "RAPIDJSON_PARSE_DEFAULT_FLAGS is set once, here"
#endif
#define RAPIDJSON_PARSE_DEFAULT_FLAGS kParseIterativeFlag

#ifndef RAPIDJSON_ASSERT
#define RAPIDJSON_ASSERT(x) \
    (static_cast<bool>(x) ? static_cast<void>(0) : throw ::std::logic_error("RapidJSON check failed: " #x))
#endif
