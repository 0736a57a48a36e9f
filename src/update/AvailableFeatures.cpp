/*
 * Turns feature states and the available-features report into JSON, and defines the field names of
 * a feature request. Each feature writes its name and state text, and adds its error only when the
 * error object has members. The report writes its set, in name order, as one array.
 */
#include "update/AvailableFeatures.h"

#include <unordered_map>
#include <utility>

#include "common/Json.h"

namespace Zembrix::Kzp::RemInst {
namespace {

// Keyed by the enum; at() in ToString throws for any value not listed.
const std::unordered_map<FeatureState, std::string> FEATURE_STATE_TO_STRING{
    {FeatureState::installed, "installed"},       {FeatureState::not_installed, "not_installed"},
    {FeatureState::installing, "installing"},     {FeatureState::uninstalling, "uninstalling"},
    {FeatureState::unknown, "unknown"},
};

}  // namespace

const char* const FEATURE_REQUEST_ADD_FIELD = "added";
const char* const FEATURE_REQUEST_REMOVE_FIELD = "removed";
const char* const FEATURE_REQUEST_CURRENT_FIELD = "current";

std::string ToString(FeatureState state) { return FEATURE_STATE_TO_STRING.at(state); }

Err::DomainError NoError() {
    // Constructed with empty fields, then stripped to an object without members, which ToJson
    // reads as no error.
    Err::DomainError error("", "", "");
    error.RemoveAllMembers();
    return error;
}

AvailableFeature::AvailableFeature(std::string name, FeatureState state, Err::DomainError error)
    : name(std::move(name)), state(state), error(std::move(error)) {}

void AvailableFeature::ToJson(json::ValueBuilder& builder) const {
    builder.AddMember("name", name);
    builder.AddMember("state", ToString(state));
    if (error.IsObject() && error.MemberCount() > 0) {
        builder.AddMember("error", static_cast<const rapidjson::Value&>(error));
    }
}

void AvailableFeatures::ToJson(json::ValueBuilder& builder) const {
    rapidjson::Document& document = builder.GetDocument();
    rapidjson::Value list(rapidjson::kArrayType);
    for (const AvailableFeature& feature : features) {
        // Each entry is built with the document's allocator, so moving it into the array keeps its
        // strings valid.
        rapidjson::Value entry;
        json::ValueBuilder::SerializeToValue(feature, document, entry);
        list.PushBack(entry, document.GetAllocator());
    }
    builder.AddMember("features", list);
}

}  // namespace Zembrix::Kzp::RemInst
