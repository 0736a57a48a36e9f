#pragma once
#include <cstdint>
#include <set>
#include <string>

#include "common/Json.h"  // first: it fixes the parse flags of every later RapidJSON include

#include "common/DomainError.h"
#include "common/JsonHelpers.h"

namespace Zembrix::Kzp::RemInst {

enum class FeatureState : std::int32_t {
    installed = 0,
    not_installed = 1,
    installing = 2,
    uninstalling = 3,
    // Not in the component-feature map; only in answers to feature requests.
    unknown = 4,
};

// std::out_of_range for a value outside the table.
std::string ToString(FeatureState state);

// One entry of the available-features report; compared by name alone.
class AvailableFeature : public json::SerializableInterface {
public:
    AvailableFeature(std::string name, FeatureState state, Err::DomainError error);

    // {"name", "state"[, "error"]}: the error only when it has members.
    void ToJson(json::ValueBuilder& builder) const override;
    bool operator<(const AvailableFeature& other) const { return name < other.name; }

    std::string name;
    FeatureState state;
    Err::DomainError error;
};

// The report: one entry per feature name, the first inserted wins.
class AvailableFeatures : public json::SerializableInterface {
public:
    // {"features": [...]} in ascending name order; the array is always there.
    void ToJson(json::ValueBuilder& builder) const override;

    std::set<AvailableFeature> features;
};

extern const char* const FEATURE_REQUEST_ADD_FIELD;
extern const char* const FEATURE_REQUEST_REMOVE_FIELD;
extern const char* const FEATURE_REQUEST_CURRENT_FIELD;

// A feature request: features to add, to remove, and those the caller has.
struct LsFeatures {
    std::set<std::string> added;
    std::set<std::string> removed;
    std::set<std::string> current;
};

// An error object without members: no error.
Err::DomainError NoError();

}  // namespace Zembrix::Kzp::RemInst
