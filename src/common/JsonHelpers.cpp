/*
 * Provides typed readers and writers over RapidJSON values. The Parse readers look up a required
 * member through Member and throw std::runtime_error for a non-object, a missing member or a wrong
 * type. ValueBuilder collects members as SerializableInterface::ToJson calls AddMember, allocating
 * in the caller's document. BodyBuilder builds a flat object and writes it out as compact text
 * through Finish.
 */
#include "common/JsonHelpers.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace Zembrix::Kzp::json {
namespace {

// Shared lookup for every reader. The name is compared with its length, and the lookup throws
// before any type is checked, so a missing member reports "Field <name> required" and not a type
// mismatch.
const rapidjson::Value& Member(const rapidjson::Value& object, const std::string& name) {
    if (!object.IsObject()) {
        throw std::runtime_error("Json is not an object");
    }
    const auto member = object.FindMember(rapidjson::StringRef(name.data(), name.size()));
    if (member == object.MemberEnd()) {
        throw std::runtime_error("Field " + name + " required");
    }
    return member->value;
}

// Being [[noreturn]] lets each reader go straight on to its Get call after the type check without
// a return of its own.
[[noreturn]] void TypeMismatch(const std::string& name, const char* type) {
    throw std::runtime_error("Can not parse " + name + ": " + type);
}

std::string Compact(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

rapidjson::Value Name(const std::string& name, rapidjson::Document::AllocatorType& allocator) {
    // Names are taken up to their first NUL, as C strings.
    return rapidjson::Value(name.c_str(), allocator);
}

}  // namespace

void CheckExists(const rapidjson::Value& object, const std::string& name) { (void)Member(object, name); }

bool ParseBool(const rapidjson::Value& object, const std::string& name) {
    const auto& value = Member(object, name);
    if (!value.IsBool()) {
        TypeMismatch(name, "Boolexpected");
    }
    return value.GetBool();
}

// IsInt is false for integers outside the int32 range and for any number written with a fraction
// or exponent, so 3000000000 or 1.0 throws instead of being truncated.
std::int32_t ParseInt(const rapidjson::Value& object, const std::string& name) {
    const auto& value = Member(object, name);
    if (!value.IsInt()) {
        TypeMismatch(name, "Intexpected");
    }
    return value.GetInt();
}

std::int64_t ParseInt64(const rapidjson::Value& object, const std::string& name) {
    const auto& value = Member(object, name);
    if (!value.IsInt64()) {
        TypeMismatch(name, "Int64expected");
    }
    return value.GetInt64();
}

// IsUint is false for negatives, so -1 throws instead of wrapping to 4294967295.
std::uint32_t ParseUint(const rapidjson::Value& object, const std::string& name) {
    const auto& value = Member(object, name);
    if (!value.IsUint()) {
        TypeMismatch(name, "Uintexpected");
    }
    return value.GetUint();
}

std::uint64_t ParseUint64(const rapidjson::Value& object, const std::string& name) {
    const auto& value = Member(object, name);
    if (!value.IsUint64()) {
        TypeMismatch(name, "Uint64expected");
    }
    return value.GetUint64();
}

std::string ParseString(const rapidjson::Value& object, const std::string& name) {
    const auto& value = Member(object, name);
    if (!value.IsString()) {
        TypeMismatch(name, "Stringexpected");
    }
    // Built from the C string, so the result ends at the first NUL even when the JSON string holds
    // more.
    return std::string(value.GetString());
}

rapidjson::Value& ParseObject(rapidjson::Value& object, const std::string& name) {
    // `object` is non-const here, so the reference that Member returns can be handed back
    // writable.
    auto& value = const_cast<rapidjson::Value&>(Member(object, name));
    if (!value.IsObject()) {
        TypeMismatch(name, "object expected");
    }
    return value;
}

// A null `allocator` lets the document create its own; the returned document keeps whichever it
// uses.
rapidjson::Document ParseObject(const std::string& text, rapidjson::Document::AllocatorType* allocator) {
    rapidjson::Document document(allocator);
    json::Parse(document, text.c_str());
    if (document.HasParseError()) {
        throw std::runtime_error(GetParseErrorString(document));
    }
    if (!document.IsObject()) {
        throw std::runtime_error("Json is not an object");
    }
    return document;
}

// Gives the library's English message followed by the byte offset in parentheses, for example
// "<message> (12)".
std::string GetParseErrorString(const rapidjson::Document& document) {
    return std::string(rapidjson::GetParseError_En(document.GetParseError())) + " (" +
           std::to_string(document.GetErrorOffset()) + ")";
}

// Returns false only when the file cannot be opened. A parse failure still returns true, so
// callers check document.HasParseError() themselves.
bool LoadJsonFile(const std::string& path, rapidjson::Document& document) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream.is_open()) {
        return false;
    }
    std::ostringstream text;
    text << stream.rdbuf();
    const std::string content = std::move(text).str();
    // Passing the std::string keeps its full size, so the parse is not cut short at an embedded
    // NUL.
    json::Parse(document, content);
    return true;
}

// The root is made an object first and is then replaced by whatever ToJson builds.
std::string Serialize(const SerializableInterface& object) {
    rapidjson::Document document;
    document.SetObject();
    ValueBuilder::SerializeToDocument(object, document);
    return Compact(document);
}

// Starts as an empty object. The referenced document supplies every allocation and must outlive
// the builder and the values it builds.
ValueBuilder::ValueBuilder(rapidjson::Document& document) : document_(document), value_(rapidjson::kObjectType) {}

// RapidJSON's AddMember moves `value` in, which leaves the caller's value null.
ValueBuilder& ValueBuilder::AddMember(const std::string& name, rapidjson::Value& value) {
    value_.AddMember(Name(name, document_.GetAllocator()), value, document_.GetAllocator());
    return *this;
}

// Deep-copies into this document's allocator, so the source may belong to another document; the
// copy recurses once per nesting level.
ValueBuilder& ValueBuilder::AddMember(const std::string& name, const rapidjson::Value& value) {
    rapidjson::Value copy(value, document_.GetAllocator());
    value_.AddMember(Name(name, document_.GetAllocator()), copy, document_.GetAllocator());
    return *this;
}

ValueBuilder& ValueBuilder::AddMember(const std::string& name, const std::string& value) {
    rapidjson::Value text(value.c_str(), document_.GetAllocator());
    value_.AddMember(Name(name, document_.GetAllocator()), text, document_.GetAllocator());
    return *this;
}

ValueBuilder& ValueBuilder::AddMember(const std::string& name, const char* value) {
    return AddMember(name, std::string(value));
}

ValueBuilder& ValueBuilder::AddMember(const std::string& name, bool value) {
    rapidjson::Value flag(value);
    value_.AddMember(Name(name, document_.GetAllocator()), flag, document_.GetAllocator());
    return *this;
}

// A nested object is serialized through a fresh builder on the same document, so its allocations
// share the same allocator.
ValueBuilder& ValueBuilder::AddMember(const std::string& name, const SerializableInterface& object) {
    rapidjson::Value built;
    SerializeToValue(object, document_, built);
    value_.AddMember(Name(name, document_.GetAllocator()), built, document_.GetAllocator());
    return *this;
}

// Replaces the value under construction, dropping any members added so far; an object whose ToJson
// calls this serializes as a plain string.
void ValueBuilder::SetString(const std::string& value) { value_.SetString(value.c_str(), document_.GetAllocator()); }

void ValueBuilder::SerializeToValue(const SerializableInterface& object, rapidjson::Document& document,
                                    rapidjson::Value& out) {
    ValueBuilder builder(document);
    object.ToJson(builder);
    out = builder.value_;  // moves
}

void ValueBuilder::SerializeToDocument(const SerializableInterface& object, rapidjson::Document& document) {
    rapidjson::Value root;
    SerializeToValue(object, document, root);
    // Assigning through the Value base replaces only the root value. The document keeps its
    // allocator, which owns everything the root refers to.
    static_cast<rapidjson::Value&>(document) = root;  // moves
}

BodyBuilder::BodyBuilder() : writer_(buffer_) { document_.SetObject(); }

BodyBuilder& BodyBuilder::AddProperty(const std::string& name, const rapidjson::Value& value) {
    rapidjson::Value copy(value, document_.GetAllocator());
    document_.AddMember(Name(name, document_.GetAllocator()), copy, document_.GetAllocator());
    return *this;
}

BodyBuilder& BodyBuilder::AddProperty(const std::string& name, const std::string& value) {
    rapidjson::Value text(value.c_str(), document_.GetAllocator());
    document_.AddMember(Name(name, document_.GetAllocator()), text, document_.GetAllocator());
    return *this;
}

BodyBuilder& BodyBuilder::AddProperty(const std::string& name, const char* value) {
    return AddProperty(name, std::string(value));
}

// buffer_ is never cleared and the writer stays bound to it, so Finish is meant to be called once
// per builder.
std::string BodyBuilder::Finish() {
    document_.Accept(writer_);
    return std::string(buffer_.GetString(), buffer_.GetSize());
}

}  // namespace Zembrix::Kzp::json
