/*
 * Converts execution results to and from JSON with rapidjson. Writing emits "code", then "error"
 * when it has members, then "payload" (nested when it parses as JSON, plain text otherwise), then
 * "warnings" when there are any. Reading is lenient about the code and the payload but strict
 * about error objects. A present error or warning needs string "code" and "domain" fields, and its
 * optional "reason", "context" and "debug" fields must have the right types, or a
 * std::runtime_error names the offending field.
 */
#include "tasks/ExecutionResult.h"

#include <stdexcept>

#include "common/JsonHelpers.h"

namespace Zembrix::Kzp::Tmgr {
namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Returns null both for a non-object and for a missing member, so callers treat the two cases
// alike.
const rapidjson::Value* Find(const rapidjson::Value& object, const char* name) {
    if (!object.IsObject()) {
        return nullptr;
    }
    const auto member = object.FindMember(name);
    return member == object.MemberEnd() ? nullptr : &member->value;
}

// The message names the field and its owner, for example: "code" field of warning required: string
// expected. The length is passed explicitly, so embedded NUL characters are kept.
std::string RequiredString(const rapidjson::Value& object, const char* name, const char* owner) {
    const auto* value = Find(object, name);
    if (value == nullptr || !value->IsString()) {
        throw std::runtime_error(std::string("\"") + name + "\" field of " + owner + " required: string expected");
    }
    return std::string(value->GetString(), value->GetStringLength());
}

// Builds the error object from the three texts, then copies "context" and
// "debug", each of which must be an object.
Err::DomainError ReadDomainError(const rapidjson::Value& object, bool reasonRequired, const char* owner) {
    if (!object.IsObject()) {
        throw std::runtime_error(std::string(owner) + " invalid: object expected");
    }
    std::string reason;
    // A warning must carry a reason. An error's reason may be absent, but if it is present it must
    // be a string.
    if (reasonRequired) {
        reason = RequiredString(object, "reason", owner);
    } else if (const auto* value = Find(object, "reason")) {
        if (!value->IsString()) {
            throw std::runtime_error(std::string("\"reason\" field of ") + owner + " invalid: string expected");
        }
        reason.assign(value->GetString(), value->GetStringLength());
    }
    const std::string code = RequiredString(object, "code", owner);
    const std::string domain = RequiredString(object, "domain", owner);
    Err::DomainError error(domain, code, reason);
    for (const char* name : {"context", "debug"}) {
        const auto* member = Find(object, name);
        if (member == nullptr) {
            continue;
        }
        if (!member->IsObject()) {
            throw std::runtime_error(std::string("\"") + name + "\" field invalid: object expected");
        }
        // This is a deep copy into the error's own allocator, so the result does not refer to
        // memory of the source document.
        rapidjson::Value copy(*member, error.GetAllocator());
        // An existing member with that name is overwritten, so the object never gets a duplicate
        // key.
        const auto existing = error.FindMember(name);
        if (existing != error.MemberEnd()) {
            existing->value = copy;
        } else {
            error.AddMember(rapidjson::Value(name, error.GetAllocator()), copy, error.GetAllocator());
        }
    }
    return error;
}

}  // namespace

std::string ToCompactJson(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string CreateExecutionResultWithWarnJSON(const std::string& codeName, const Err::DomainError& error,
                                              const std::string& payload,
                                              const std::vector<Err::DomainError>& warnings) {
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    writer.Key("code");
    writer.String(codeName.data(), static_cast<rapidjson::SizeType>(codeName.size()));
    // An error that is not an object, or that has no members, is left out. This matches the
    // member-less error object the parser builds when the field is missing.
    if (error.IsObject() && error.MemberCount() > 0) {
        writer.Key("error");
        error.Accept(writer);
    }
    // For example, the payload {"a":1} is written as a nested object, while the payload abc fails
    // to parse and is written as the string abc.
    if (!payload.empty()) {
        writer.Key("payload");
        rapidjson::Document parsed;
        // Surrounding white space is allowed, a second value is not.
        json::Parse(parsed, payload);
        if (parsed.HasParseError()) {
            writer.String(payload.data(), static_cast<rapidjson::SizeType>(payload.size()));
        } else {
            parsed.Accept(writer);
        }
    }
    if (!warnings.empty()) {
        writer.Key("warnings");
        writer.StartArray();
        for (const auto& warning : warnings) {
            warning.Accept(writer);
        }
        writer.EndArray();
    }
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string CreateExecutionResultJSON(const ExecutionResult& result) {
    // The empty warnings vector makes the writer skip the "warnings" key.
    return CreateExecutionResultWithWarnJSON(WireName(result.code), result.error, result.payload, {});
}

std::string CreateExecutionResultWithWarnJSON(const ExecutionResult& result,
                                              const std::vector<Err::DomainError>& warnings) {
    return CreateExecutionResultWithWarnJSON(WireName(result.code), result.error, result.payload, warnings);
}

ExecutionResult ParseExecutionResultJSON(const rapidjson::Value& value) {
    // kUnknownEnumValue stays when "code" is missing or not a string. A string code goes through
    // ErrorCodeFromName.
    ErrorCode code = static_cast<ErrorCode>(kUnknownEnumValue);
    if (const auto* member = Find(value, "code"); member != nullptr && member->IsString()) {
        code = ErrorCodeFromName(member->GetString());
    }
    Err::DomainError error("", "");
    error.SetObject();  // an absent "error" is an error object without members
    if (const auto* member = Find(value, "error")) {
        // The reason is optional here, but "code" and "domain" are required once an "error" member
        // is present.
        error = ReadDomainError(*member, false, "error");
    }
    std::string payload;
    if (const auto* member = Find(value, "payload")) {
        // A string payload is kept as it is, and an object is re-serialised compactly. Any other
        // type, such as an array or a number, leaves the payload empty.
        if (member->IsString()) {
            payload.assign(member->GetString(), member->GetStringLength());
        } else if (member->IsObject()) {
            payload = ToCompactJson(*member);
        }
    }
    return ExecutionResult(code, std::move(error), std::move(payload));
}

ExecutionResult ParseExecutionResultJSONStr(const std::string& text) {
    const auto document = json::ParseObject(text);
    return ParseExecutionResultJSON(document);
}

std::pair<ExecutionResult, std::vector<Err::DomainError>> ParseExecutionResultWithWarnJSONStr(const std::string& text) {
    const auto document = json::ParseObject(text);
    auto result = ParseExecutionResultJSON(document);
    std::vector<Err::DomainError> warnings;
    // A missing or non-array "warnings" field gives no warnings. Any element that fails
    // ReadDomainError aborts the whole parse with its exception.
    if (const auto* member = Find(document, "warnings"); member != nullptr && member->IsArray()) {
        for (const auto& element : member->GetArray()) {
            warnings.push_back(ReadDomainError(element, true, "warning"));
        }
    }
    return {std::move(result), std::move(warnings)};
}

}  // namespace Zembrix::Kzp::Tmgr
