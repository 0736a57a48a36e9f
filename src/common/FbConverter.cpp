#include "common/FbConverter.h"

#include <algorithm>

#include <flatbuffers/idl.h>
#include <flatbuffers/reflection.h>
#include <flatbuffers/util.h>

#include "common/SchemaResources.h"

namespace Zembrix::Kzp {

namespace {

// flatbuffers' text printer reports a failure without saying why; it fails on
// data the schema cannot describe (an unknown union member, an unknown type).
constexpr const char* kUnprintableText = "the data does not match the schema";
constexpr const char* kNoRootTypeText = "the schema declares no root type";

constexpr flatbuffers::uoffset_t kMaxVerifyDepth = 64;
constexpr flatbuffers::uoffset_t kMaxVerifyTables = 1000000;

// Callers name schemas by their source name; the table holds the binary
// schema under the same path with "bfbs" in place of the last three
// characters (which are not checked).
std::string ToBFBS(const std::string& name) {
    std::string mapped = name.size() > 2 ? name.substr(0, name.size() - 3) : name;
    mapped += "bfbs";
    std::replace(mapped.begin(), mapped.end(), '\\', '/');
    return mapped;
}

bool VerifyAgainstSchema(const std::string& schemaBytes, const std::uint8_t* buffer, std::uint64_t length) {
    // The library's verifier reads the root offset before it checks the
    // length against it.
    if (buffer == nullptr || length < sizeof(flatbuffers::uoffset_t) || length >= FLATBUFFERS_MAX_BUFFER_SIZE) {
        return false;
    }
    // The schema may come from a file on disk, so it is checked before use.
    flatbuffers::Verifier schemaVerifier(reinterpret_cast<const std::uint8_t*>(schemaBytes.data()),
                                         schemaBytes.size());
    if (schemaBytes.size() >= FLATBUFFERS_MAX_BUFFER_SIZE || !reflection::VerifySchemaBuffer(schemaVerifier)) {
        return false;
    }
    const reflection::Schema* schema = reflection::GetSchema(schemaBytes.data());
    const reflection::Object* root = schema->root_table();
    if (root == nullptr) {
        return false;
    }
    return flatbuffers::Verify(*schema, *root, buffer, static_cast<std::size_t>(length), kMaxVerifyDepth,
                               kMaxVerifyTables);
}

}  // namespace

// The schema bytes go straight from the embedded table to the parser: the
// library's process-wide file hooks are never touched, so converters can be
// built on any number of threads at once without disturbing file access
// elsewhere in the process.
FbConverter::FbConverter(const char* schemaName)
    : schemaPath_(ToBFBS(schemaName != nullptr ? schemaName : "")), parser_(std::make_unique<flatbuffers::Parser>()) {
    flatbuffers::IDLOptions& opts = parser_->opts;
    opts.strict_json = true;
    opts.output_default_scalars_in_json = true;
    opts.indent_step = -1;
    opts.output_enum_identifiers = true;
    opts.skip_unexpected_fields_in_json = true;

    if (!LoadResource(schemaPath_, &schemaBytes_)) {
        throw FbNoSuchFileError("no such file: " + schemaPath_);
    }
    if (!parser_->Deserialize(reinterpret_cast<const std::uint8_t*>(schemaBytes_.data()), schemaBytes_.size())) {
        throw FbConversionError("unable to parse " + schemaPath_ + ": " + parser_->error_);
    }
}

FbConverter::~FbConverter() = default;

flatbuffers::DetachedBuffer FbConverter::GenerateFlatbufferFromJson(const std::string& json) {
    if (!parser_->Parse(json.c_str(), nullptr, nullptr)) {
        parser_->builder_.Clear();
        throw FbConversionError("Unable to parse json: " + parser_->error_);
    }
    return parser_->builder_.Release();
}

std::string FbConverter::GenerateJsonFromFlatbuffer(const std::uint8_t* buffer) {
    static const std::string prefix = "Couldn't serialize binary data to JSON: ";
    // The printer asserts on a missing root type instead of failing.
    if (parser_->root_struct_def_ == nullptr) {
        throw FbConversionError(prefix + kNoRootTypeText);
    }
    std::string text;
    if (buffer == nullptr || !flatbuffers::GenerateText(*parser_, buffer, &text)) {
        throw FbConversionError(prefix + kUnprintableText);
    }
    parser_->builder_.Clear();
    return text;
}

std::string FbConverter::GenerateJsonFromFlatbufferTable(const std::uint8_t* table, const std::string& typeName) {
    std::string text;
    if (table == nullptr || !flatbuffers::GenerateTextFromTable(*parser_, table, typeName, &text)) {
        throw FbConversionError(std::string("Couldn't serialize binary data (flatbuffer table) to JSON: ") +
                                kUnprintableText);
    }
    parser_->builder_.Clear();
    return text;
}

bool FbConverter::ValidateFlatbuffer(const std::uint8_t* buffer, std::uint64_t length) const {
    return VerifyAgainstSchema(schemaBytes_, buffer, length);
}

bool FbConverter::VerifyFlatbuffer(const std::uint8_t* buffer, std::uint64_t length, const std::string& schemaPath) {
    std::string schemaBytes;
    if (!flatbuffers::LoadFile(schemaPath.c_str(), true, &schemaBytes)) {
        throw FbNoSuchFileError("no such file: " + schemaPath);
    }
    return VerifyAgainstSchema(schemaBytes, buffer, length);
}

bool FbConverter::Exists(const std::string& schemaName) {
    return ResourceExists(ToBFBS(schemaName).c_str());
}

}  // namespace Zembrix::Kzp
