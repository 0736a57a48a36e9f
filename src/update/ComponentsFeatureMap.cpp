/*
 * Loads a JSON object that maps each component name to an array of feature names, from a file or a
 * string. It keeps the result as two maps: component to features and feature to components. The
 * text is parsed with encoding validation, checked against an embedded schema, then walked member
 * by member. Both maps are built in locals and stored only once the whole document is accepted.
 * Lookups of a name that was not loaded throw std::out_of_range.
 */
#include "update/ComponentsFeatureMap.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "common/Json.h"

namespace Zembrix::Kzp::RemInst {
namespace {

// Requires the top level to be an object whose members with a name of at least one character hold
// arrays of strings; any other top-level type fails validation.
const char* const componentsFeatureMapJsonSchema = R"({
    "type": "object",
    "patternProperties": {
        ".+": {
            "type": "array",
            "items": {"type": "string"}
        }
    }
})";

// Renders a JSON pointer in URI-fragment form, such as "#/comp/0", so the validation message can
// name where the check failed.
std::string Pointer(const rapidjson::Pointer& pointer) {
    rapidjson::StringBuffer buffer;
    pointer.StringifyUriFragment(buffer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

const char* const COMPONENTS_FEATURES_MAP_FILENAME = "component_feature_map.json";

// Reports the RapidJSON error code as a bare number, followed by the offset at which parsing
// stopped.
std::string CreateParseErrorMsg(const rapidjson::ParseResult& result) {
    return "JSON parse error: " + std::to_string(static_cast<int>(result.Code())) + " (" +
           std::to_string(result.Offset()) + ")";
}

void Validate(const rapidjson::Document& document) {
    rapidjson::Document schemaDocument;
    const rapidjson::ParseResult parsed = json::Parse(schemaDocument, componentsFeatureMapJsonSchema);
    if (!parsed) {
        throw std::runtime_error("Schema parse error: " + CreateParseErrorMsg(parsed));
    }
    const rapidjson::SchemaDocument schema(schemaDocument);
    rapidjson::SchemaValidator validator(schema);
    // Accept walks the whole document through the validator; on failure the validator holds the
    // offending schema keyword and both locations, which the message below reports.
    if (document.Accept(validator)) {
        return;
    }
    throw std::runtime_error(std::string("JSON schema validation failed:\n") +
                             "Invalid schema: " + Pointer(validator.GetInvalidSchemaPointer()) + "\n" +
                             "Invalid keyword: " + validator.GetInvalidSchemaKeyword() + "\n" +
                             "Invalid document: " + Pointer(validator.GetInvalidDocumentPointer()));
}

ComponentsFeatureMap::ComponentsFeatureMap(const boost::filesystem::path& path) {
    std::ifstream stream(path.string());
    if (!stream.is_open()) {
        // errno is saved at once so that building the message cannot change it before strerror
        // reads it.
        const int code = errno;
        throw std::runtime_error("Can't open file '" + path.string() + "': " + std::strerror(code));
    }
    // The stream skips whitespace by default, so names lose their blanks too.
    const std::string text{std::istream_iterator<char>(stream), std::istream_iterator<char>()};
    // Only bad() is checked, because reaching the end of the file sets eof and fail, which is how
    // the iterator read normally ends.
    if (stream.bad()) {
        throw std::runtime_error("Can't read file '" + path.string() + "'");
    }
    ReadFromString(text);
}

ComponentsFeatureMap::ComponentsFeatureMap(const std::string& json) { ReadFromString(json); }

void ComponentsFeatureMap::ReadFromString(const std::string& json) {
    rapidjson::Document document;
    // Names must be UTF-8 before the schema sees them: its error text
    // percent-encodes a member name by whole sequences, and a sequence cut at
    // the end of a name would be read past its end.
    const rapidjson::ParseResult parsed = Kzp::json::Parse<rapidjson::kParseValidateEncodingFlag>(document, json);
    if (!parsed) {
        throw std::runtime_error(CreateParseErrorMsg(parsed));
    }
    Validate(document);

    std::map<std::string, std::set<std::string>> componentToFeatures;
    std::map<std::string, std::set<std::string>> featureToComponents;
    // Repeated member names are merged, because each occurrence adds its features to the same
    // sets; a feature repeated within an array collapses to one entry.
    for (const auto& member : document.GetObject()) {
        const std::string component(member.name.GetString(), member.name.GetStringLength());
        // The schema does not constrain a member with the empty name.
        if (!member.value.IsArray()) {
            throw std::runtime_error("Features of component '" + component + "' are not an array");
        }
        for (const auto& element : member.value.GetArray()) {
            if (!element.IsString()) {
                throw std::runtime_error("Feature of component '" + component + "' is not a string");
            }
            const std::string feature(element.GetString(), element.GetStringLength());
            componentToFeatures[component].insert(feature);
            featureToComponents[feature].insert(component);
        }
    }
    // The members are replaced only after every member has passed the checks above, so a throw
    // leaves them untouched.
    componentToFeatures_ = std::move(componentToFeatures);
    featureToComponents_ = std::move(featureToComponents);
}

// A component whose feature array is empty is not listed, because entries are created only when a
// feature is inserted.
std::set<std::string> ComponentsFeatureMap::GetAllComponents() const {
    std::set<std::string> names;
    for (const auto& [name, features] : componentToFeatures_) {
        names.insert(name);
    }
    return names;
}

std::set<std::string> ComponentsFeatureMap::GetAllFeatures() const {
    std::set<std::string> names;
    for (const auto& [name, components] : featureToComponents_) {
        names.insert(name);
    }
    return names;
}

// Returns a copy of the set, and throws std::out_of_range for a feature that is not in the loaded
// map.
std::set<std::string> ComponentsFeatureMap::FeatureToComponents(const std::string& feature) const {
    return featureToComponents_.at(feature);
}

std::set<std::string> ComponentsFeatureMap::ComponentToFeatures(const std::string& component) const {
    return componentToFeatures_.at(component);
}

}  // namespace Zembrix::Kzp::RemInst
