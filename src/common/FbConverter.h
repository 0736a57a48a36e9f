#pragma once
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <flatbuffers/detached_buffer.h>

namespace flatbuffers {
class Parser;
}

namespace Zembrix::Kzp {

class FbConversionError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The named schema is not embedded (or, for VerifyFlatbuffer, not readable).
class FbNoSuchFileError : public FbConversionError {
public:
    using FbConversionError::FbConversionError;
};

// Converts between JSON text and flatbuffers with one embedded binary schema,
// named by its source name ("tasks/UpdateAgentArgs.fbs"). JSON members that
// the schema does not know are skipped; JSON output is one line, lists
// scalars that hold their default and prints enumeration values by name.
//
// A converter is meant for one thread at a time; build one per conversion.
// Building converters on many threads at once is safe.
//
// Buffers from outside the process: the library's schema-driven verifier
// behind ValidateFlatbuffer and VerifyFlatbuffer is not safe on crafted bytes
// (it can read past the buffer, it does not enforce required fields), and the
// JSON printer may abort on a buffer that has just verified. So:
//  - a buffer received from a peer is checked with the flatc-generated
//    verifier of its root type (Verify<Root>Buffer), never only here;
//  - code that reads a verified buffer through the generated accessors
//    checks every table it dereferences for null (optional tables, and
//    required ones the generated verifier of an older schema let through);
//  - JSON turned into a buffer here is verified the same way before use: a
//    union type without a value is accepted by the parser.
class FbConverter {
public:
    explicit FbConverter(const char* schemaName);
    ~FbConverter();
    FbConverter(const FbConverter&) = delete;
    FbConverter& operator=(const FbConverter&) = delete;

    // The finished buffer of the schema's root type, owning its memory.
    flatbuffers::DetachedBuffer GenerateFlatbufferFromJson(const std::string& json);
    // `buffer` is the start of a finished buffer of the schema's root type.
    std::string GenerateJsonFromFlatbuffer(const std::uint8_t* buffer);
    // `table` points at a table of type `typeName` inside a buffer.
    std::string GenerateJsonFromFlatbufferTable(const std::uint8_t* table, const std::string& typeName);
    // Whether the buffer verifies against the schema's root table.
    bool ValidateFlatbuffer(const std::uint8_t* buffer, std::uint64_t length) const;

    // Verifies against the binary schema file at `schemaPath` on disk.
    static bool VerifyFlatbuffer(const std::uint8_t* buffer, std::uint64_t length, const std::string& schemaPath);
    // Whether the binary schema of that source name is embedded.
    static bool Exists(const std::string& schemaName);

private:
    std::string schemaBytes_;
    std::string schemaPath_;
    std::unique_ptr<flatbuffers::Parser> parser_;
};

}  // namespace Zembrix::Kzp
