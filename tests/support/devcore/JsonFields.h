/*
 * Reads and writes JSON for the development core's routes on top of rapidjson. The writers emit
 * keys and values into one Writer that WriteJson turns into a string; the readers take a parsed
 * object, treat an absent member and a JSON null alike, fall back to a given value then, and throw
 * std::invalid_argument for a member of the wrong type, so a route can let that exception stand
 * for a bad request.
 */
#pragma once
// JSON reading and writing shared by the development agent core's routes.
#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/Json.h"

namespace Zembrix::Kzp::Test::DevCoreJson {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// The size check comes first so std::equal never reads past the end of b; each char goes through
// unsigned char because std::tolower of a negative value is undefined.
inline bool EqualsNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

inline std::string WriteJson(const std::function<void(Writer&)>& write) {
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    write(writer);
    // GetSize keeps the full length, so a string holding a NUL byte is not cut short.
    return std::string(buffer.GetString(), buffer.GetSize());
}

inline std::string Compact(const rapidjson::Value& value) {
    return WriteJson([&value](Writer& w) { value.Accept(w); });
}

inline void PutString(Writer& w, const std::string& value) {
    // Passing the length rather than a C string keeps embedded NUL bytes.
    w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

inline void Put(Writer& w, const char* key, const std::string& value) {
    w.Key(key);
    PutString(w, value);
}

inline void Put(Writer& w, const char* key, long long value) {
    w.Key(key);
    w.Int64(value);
}

inline void PutBool(Writer& w, const char* key, bool value) {
    w.Key(key);
    w.Bool(value);
}

// A request body that must be a JSON object; an empty one reads as {} unless
// `emptyIsObject` is false. Throws std::invalid_argument otherwise.
inline rapidjson::Document ParseObjectBody(const std::string& body, bool emptyIsObject = true) {
    rapidjson::Document document;
    // With emptyIsObject true, "" gives an empty object; with it false, "" goes to the parser and
    // throws.
    if (body.empty() && emptyIsObject) {
        document.SetObject();
        return document;
    }
    document.Parse(body.data(), body.size());
    if (document.HasParseError() || !document.IsObject()) {
        throw std::invalid_argument("body is not a JSON object");
    }
    return document;
}

// A member, or null when it is absent or null.
inline const rapidjson::Value* Member(const rapidjson::Value& object, const char* name) {
    const auto found = object.FindMember(name);
    // A member present as null answers nullptr, the same as a missing one.
    return found == object.MemberEnd() || found->value.IsNull() ? nullptr : &found->value;
}

// The readers below answer the fallback for an absent or null member and
// throw std::invalid_argument for one of another type.
inline std::optional<std::string> OptString(const rapidjson::Value& object, const char* name) {
    const auto* value = Member(object, name);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (!value->IsString()) {
        throw std::invalid_argument(std::string(name) + " must be a string");
    }
    return std::string(value->GetString(), value->GetStringLength());
}

inline std::string String(const rapidjson::Value& object, const char* name, const std::string& fallback = {}) {
    return OptString(object, name).value_or(fallback);
}

inline long long Integer(const rapidjson::Value& object, const char* name, long long fallback) {
    const auto* value = Member(object, name);
    if (value == nullptr) {
        return fallback;
    }
    // A number with a fraction, such as 1.5, or one beyond the int64 range is not Int64 and
    // throws.
    if (!value->IsInt64()) {
        throw std::invalid_argument(std::string(name) + " must be an integer");
    }
    return value->GetInt64();
}

inline bool Bool(const rapidjson::Value& object, const char* name, bool fallback) {
    const auto* value = Member(object, name);
    if (value == nullptr) {
        return fallback;
    }
    if (!value->IsBool()) {
        throw std::invalid_argument(std::string(name) + " must be a boolean");
    }
    return value->GetBool();
}

}  // namespace Zembrix::Kzp::Test::DevCoreJson
