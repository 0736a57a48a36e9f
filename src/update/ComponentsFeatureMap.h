#pragma once
#include <map>
#include <set>
#include <string>

#include <boost/filesystem/path.hpp>

#include "common/Json.h"

namespace Zembrix::Kzp::RemInst {

extern const char* const COMPONENTS_FEATURES_MAP_FILENAME;

// The relation between components and the features they serve, read once
// from a JSON object {"<component>": ["<feature>", ...], ...} that must
// satisfy the embedded schema. Immutable after construction.
class ComponentsFeatureMap {
public:
    // Reads the file with every whitespace character dropped, also inside
    // names. Throws std::runtime_error "Can't open file '<path>': <text>".
    explicit ComponentsFeatureMap(const boost::filesystem::path& path);
    explicit ComponentsFeatureMap(const std::string& json);

    // Throws std::runtime_error on a parse error (a text that is not UTF-8
    // is one) or a document that fails the schema.
    void ReadFromString(const std::string& json);

    std::set<std::string> GetAllComponents() const;
    std::set<std::string> GetAllFeatures() const;
    // std::out_of_range for a name that is not in the map.
    std::set<std::string> FeatureToComponents(const std::string& feature) const;
    std::set<std::string> ComponentToFeatures(const std::string& component) const;

private:
    std::map<std::string, std::set<std::string>> componentToFeatures_;
    std::map<std::string, std::set<std::string>> featureToComponents_;
};

// Checks a parsed map against the embedded schema; throws std::runtime_error
// "JSON schema validation failed:\nInvalid schema: <pointer>\nInvalid keyword:
// <keyword>\nInvalid document: <pointer>".
void Validate(const rapidjson::Document& document);

// "JSON parse error: <code> (<offset>)"
std::string CreateParseErrorMsg(const rapidjson::ParseResult& result);

}  // namespace Zembrix::Kzp::RemInst
