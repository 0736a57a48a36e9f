#pragma once
#include <cstdint>
#include <string>

#include "common/Json.h"

namespace Zembrix::Kzp::json {

// Typed readers of an object's members. A missing member fails with
// "Field <name> required", a member of another type (null included) with
// "Can not parse <name>: <type>expected"; both are std::runtime_error.
void CheckExists(const rapidjson::Value& object, const std::string& name);
bool ParseBool(const rapidjson::Value& object, const std::string& name);
std::int32_t ParseInt(const rapidjson::Value& object, const std::string& name);
std::int64_t ParseInt64(const rapidjson::Value& object, const std::string& name);
std::uint32_t ParseUint(const rapidjson::Value& object, const std::string& name);
std::uint64_t ParseUint64(const rapidjson::Value& object, const std::string& name);
std::string ParseString(const rapidjson::Value& object, const std::string& name);
// The member itself, for reading or changing it in place.
rapidjson::Value& ParseObject(rapidjson::Value& object, const std::string& name);

// Parses a text that must hold an object. Throws std::runtime_error with the
// parse error text, or "Json is not an object".
rapidjson::Document ParseObject(const std::string& text, rapidjson::Document::AllocatorType* allocator = nullptr);

// "<English message> (<offset>)" for a document after a failed parse.
std::string GetParseErrorString(const rapidjson::Document& document);

// False when the file cannot be opened; otherwise true, and the document
// carries the parse result, which the caller must test.
bool LoadJsonFile(const std::string& path, rapidjson::Document& document);

class ValueBuilder;

// A class that writes itself as JSON.
class SerializableInterface {
public:
    virtual ~SerializableInterface() = default;
    virtual void ToJson(ValueBuilder& builder) const = 0;
};

// Compact JSON text of a serializable object.
std::string Serialize(const SerializableInterface& object);

// A value under construction on a document's allocator; starts as an empty object.
class ValueBuilder {
public:
    explicit ValueBuilder(rapidjson::Document& document);

    // Moves `value` in; the caller's value is left null.
    ValueBuilder& AddMember(const std::string& name, rapidjson::Value& value);
    // Deep copy of `value`.
    ValueBuilder& AddMember(const std::string& name, const rapidjson::Value& value);
    ValueBuilder& AddMember(const std::string& name, const std::string& value);
    ValueBuilder& AddMember(const std::string& name, const char* value);
    ValueBuilder& AddMember(const std::string& name, bool value);
    ValueBuilder& AddMember(const std::string& name, const SerializableInterface& object);
    void SetString(const std::string& value);

    rapidjson::Value& GetValue() { return value_; }
    rapidjson::Document& GetDocument() { return document_; }

    static void SerializeToValue(const SerializableInterface& object, rapidjson::Document& document,
                                 rapidjson::Value& out);
    static void SerializeToDocument(const SerializableInterface& object, rapidjson::Document& document);

private:
    rapidjson::Document& document_;
    rapidjson::Value value_;
};

// Builds one JSON object text (request bodies, replies).
class BodyBuilder {
public:
    BodyBuilder();
    BodyBuilder(const BodyBuilder&) = delete;
    BodyBuilder& operator=(const BodyBuilder&) = delete;

    // Deep copy of `value`; the caller's value stays as it was.
    BodyBuilder& AddProperty(const std::string& name, const rapidjson::Value& value);
    BodyBuilder& AddProperty(const std::string& name, const std::string& value);
    BodyBuilder& AddProperty(const std::string& name, const char* value);
    // The compact text of the object.
    std::string Finish();

private:
    rapidjson::Document document_;
    rapidjson::StringBuffer buffer_;
    rapidjson::Writer<rapidjson::StringBuffer> writer_;
};

}  // namespace Zembrix::Kzp::json
