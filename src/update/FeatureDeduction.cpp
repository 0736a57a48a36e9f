/*
 * Derives what the update controller reports and requests from the component-feature map and the
 * stored component states, using only its arguments and holding no state. DeduceFeatureState
 * counts the stored states of one feature's components, and DeduceAvailableFeatures applies it to
 * every feature reached from a stored component, optionally attaching an error.
 * FormLsFeaturesResponseBody builds on that report, while FeaturesToUpdateRequest turns added and
 * removed features into components to install or uninstall.
 */
#include "update/FeatureDeduction.h"

#include "common/Json.h"
#include "logger/Log.h"
#include "logger/ScopeTracer.h"

namespace Zembrix::Kzp::RemInst {
namespace {

const char* const kChannel = "UpdateController";

// Splits `names` into the mapped ones (returned) and logs the others.
std::set<std::string> KeepMapped(const std::set<std::string>& names, const std::set<std::string>& mapped,
                                 const char* kind) {
    // Example: names {a, x} with mapped {a, b} returns {a} and logs "[x]".
    std::set<std::string> kept;
    std::set<std::string> unknown;
    for (const std::string& name : names) {
        (mapped.count(name) != 0 ? kept : unknown).insert(name);
    }
    if (!unknown.empty()) {
        KZP_LOG(kChannel, debug) << "unknown " << kind << " features: " << FormatSet(unknown);
    }
    return kept;
}

}  // namespace

std::string FormatSet(const std::set<std::string>& names) {
    std::string text = "[";
    for (const std::string& name : names) {
        // A size above 1 means something already follows the "[", so {a, b} becomes "[a, b]".
        if (text.size() > 1) {
            text += ", ";
        }
        text += name;
    }
    return text + "]";
}

FeatureState DeduceFeatureState(const ComponentsFeatureMap& map, const std::string& feature,
                                const Components& stored) {
    const std::set<std::string> components = map.FeatureToComponents(feature);
    const std::size_t total = components.size();
    std::size_t installed = 0;
    std::size_t installing = 0;
    std::size_t uninstalling = 0;
    // Only stored components of this feature are counted; a component that is not stored counts as
    // not installed. A feature with no components reads installed, since 0 == 0.
    for (const Component& component : stored) {
        if (components.count(component.name) == 0) {
            continue;
        }
        switch (component.state) {
            case ComponentState::installed:
                ++installed;
                break;
            case ComponentState::installing:
                ++installing;
                break;
            case ComponentState::uninstalling:
                ++uninstalling;
                break;
            case ComponentState::not_installed:
                break;
        }
    }
    // Example with three components: 2 installed plus 1 installing gives installing. 1 installed,
    // 1 installing and 1 uninstalling matches no rule and gives not_installed.
    if (installed == total) {
        return FeatureState::installed;
    }
    if (installing > 0 && installing + installed == total) {
        return FeatureState::installing;
    }
    if (uninstalling > 0 && uninstalling + installed == total) {
        return FeatureState::uninstalling;
    }
    return FeatureState::not_installed;
}

AvailableFeatures DeduceAvailableFeatures(const ComponentsFeatureMap& map, const Components& stored,
                                          const Err::DomainError& error,
                                          const std::set<std::string>& failedComponents) {
    ScopeTracer tracer(trace, "DeduceAvailableFeatures()", kChannel);
    // The error is attached only when it is an object with at least one member; an empty object
    // counts as no error.
    const bool hasError = error.IsObject() && error.MemberCount() > 0;
    AvailableFeatures report;
    for (const Component& component : stored) {
        // Whether the error goes on depends on the component through which a feature is first
        // reached, so with stored components in name order the first one decides.
        const bool carries = hasError && failedComponents.count(component.name) != 0;
        for (const std::string& feature : map.ComponentToFeatures(component.name)) {
            // The probe with state unknown finds an earlier entry for the same feature, and such a
            // feature keeps that entry.
            if (report.features.count(AvailableFeature(feature, FeatureState::unknown, NoError())) != 0) {
                continue;
            }
            // The state is computed over all stored components of the feature, not only the
            // current one.
            report.features.emplace(feature, DeduceFeatureState(map, feature, stored),
                                    carries ? error : NoError());
        }
    }
    return report;
}

AvailableFeatures GetCurrentFeaturesStates(const ComponentsFeatureMap& map, const Components& stored) {
    return DeduceAvailableFeatures(map, stored, NoError(), {});
}

std::string FormLsFeaturesResponseBody(const ComponentsFeatureMap& map, const Components& stored,
                                       const LsFeatures& request, UpdateRequestEnqueueResult result) {
    // A request that was not accepted gets an empty body.
    if (result != UpdateRequestEnqueueResult::accepted) {
        return {};
    }
    AvailableFeatures report = GetCurrentFeaturesStates(map, stored);
    const std::set<std::string> mapped = map.GetAllFeatures();
    // Only names the map does not know are added, as unknown. A mapped name whose components are
    // not stored gets no entry at all.
    for (const auto* names : {&request.added, &request.removed}) {
        for (const std::string& name : *names) {
            if (mapped.count(name) == 0) {
                report.features.emplace(name, FeatureState::unknown, NoError());
            }
        }
    }
    return json::Serialize(report);
}

UpdateRequest FeaturesToUpdateRequest(const ComponentsFeatureMap& map, const LsFeatures& request,
                                      bool trackDynamicallyInstalled,
                                      const std::set<std::string>& dynamicallyInstalled) {
    ScopeTracer tracer(trace, "FeaturesToUpdateRequest()", kChannel);
    UpdateRequest result;
    result.type = UpdateRequest::Type::components_update;
    result.requester = UpdateRequest::Requester::agent;

    const std::set<std::string> mapped = map.GetAllFeatures();
    // Unmapped names are dropped here (and logged), so FeatureToComponents below never sees a name
    // the map lacks.
    const std::set<std::string> added = KeepMapped(request.added, mapped, "installed");
    const std::set<std::string> removed = KeepMapped(request.removed, mapped, "uninstalled");
    const std::set<std::string> current = KeepMapped(request.current, mapped, "current");

    // The components to install are the union of the added features' components.
    for (const std::string& feature : added) {
        for (const std::string& component : map.FeatureToComponents(feature)) {
            result.ToInstall.insert(component);
        }
    }
    if (!result.ToInstall.empty()) {
        KZP_LOG(kChannel, info) << "Adding components for installation: " << FormatSet(result.ToInstall);
    }

    // Added features do not count as remaining: a component shared by an
    // added and a removed feature lands in both sets, and the queue's
    // consolidation collapses it.
    std::set<std::string> remaining;
    // A feature named both current and removed does not count as remaining.
    for (const std::string& feature : current) {
        if (removed.count(feature) == 0) {
            remaining.insert(feature);
        }
    }

    std::set<std::string> skipped;
    for (const std::string& feature : removed) {
        for (const std::string& component : map.FeatureToComponents(feature)) {
            bool stillUsed = false;
            // A component stays if any of its features remains. For example, a component serving
            // F1 and F2 is kept when F1 is removed while F2 is current.
            for (const std::string& other : map.ComponentToFeatures(component)) {
                stillUsed = stillUsed || remaining.count(other) != 0;
            }
            if (stillUsed) {
                continue;
            }
            // With tracking off every freed component is uninstalled; with it on, only those
            // recorded as dynamically installed are, and the rest are logged as skipped.
            if (!trackDynamicallyInstalled || dynamicallyInstalled.count(component) != 0) {
                result.ToUninstall.insert(component);
            } else {
                skipped.insert(component);
            }
        }
    }
    if (!result.ToUninstall.empty()) {
        KZP_LOG(kChannel, info) << "Adding components for uninstallation: " << FormatSet(result.ToUninstall);
    }
    if (!skipped.empty()) {
        KZP_LOG(kChannel, info) << "Skipping uninstallation of components which were not dynamically installed: "
                                << FormatSet(skipped);
    }
    return result;
}

}  // namespace Zembrix::Kzp::RemInst
