#pragma once
#include <cstdint>
#include <string>

// The binary flatbuffers schemas compiled into the program.

// One embedded resource. The table lists them in byte order of their names
// and ends with a record whose fields are all zero.
struct ResourceFile {
    const char* name;
    const unsigned char* data;
    std::uint64_t size;
};

// Generated at build time from schemas/; constant for the whole process.
extern const ResourceFile _resource_files[];

// Names are compared whole and byte for byte: case matters and no path is
// normalised.
bool ResourceExists(const char* name);
// The resource's bytes, or nullptr when no resource has that name.
const unsigned char* ResourceData(const char* name);
// Copies the resource's bytes into `out`; false, leaving `out` untouched,
// when no resource has that name.
bool LoadResource(const std::string& name, std::string* out);
