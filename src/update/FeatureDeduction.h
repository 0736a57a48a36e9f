#pragma once
#include <set>
#include <string>

#include "common/Json.h"  // first: it fixes the parse flags of every later RapidJSON include

#include "common/DomainError.h"
#include "update/AvailableFeatures.h"
#include "update/Component.h"
#include "update/ComponentsFeatureMap.h"
#include "update/UpdateRequest.h"

// What the update controller derives from the component-feature map and the
// stored component states. The controller passes in what it holds: the map,
// the store's components, and its dynamically-installed tracking.
namespace Zembrix::Kzp::RemInst {

// installed when every component of the feature is stored installed;
// installing / uninstalling when the rest is on its way; else not_installed.
// std::out_of_range for a feature that is not in the map.
FeatureState DeduceFeatureState(const ComponentsFeatureMap& map, const std::string& feature,
                                const Components& stored);

// The features of the stored components with their states. A feature carries
// `error` (when it has members) if the first of its stored components in name
// order is in `failedComponents`. std::out_of_range for a stored component
// that the map does not list.
AvailableFeatures DeduceAvailableFeatures(const ComponentsFeatureMap& map, const Components& stored,
                                          const Err::DomainError& error,
                                          const std::set<std::string>& failedComponents);

AvailableFeatures GetCurrentFeaturesStates(const ComponentsFeatureMap& map, const Components& stored);

// Empty unless the request was accepted; then the current report plus every
// added or removed name that the map does not know, in state unknown.
std::string FormLsFeaturesResponseBody(const ComponentsFeatureMap& map, const Components& stored,
                                       const LsFeatures& request, UpdateRequestEnqueueResult result);

// The agent's components update for a feature request. With tracking on, only
// components in `dynamicallyInstalled` are uninstalled.
UpdateRequest FeaturesToUpdateRequest(const ComponentsFeatureMap& map, const LsFeatures& request,
                                      bool trackDynamicallyInstalled,
                                      const std::set<std::string>& dynamicallyInstalled);

// "[a, b]"; "[]" when empty.
std::string FormatSet(const std::set<std::string>& names);

}  // namespace Zembrix::Kzp::RemInst
