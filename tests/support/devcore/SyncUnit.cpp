/*
 * Serves POST /api/sync_unit/available_features on a DevCore, checking each feature report and
 * keeping the accepted bodies as sent. Register must run before requests arrive; the route and the
 * control view then share reports_ under mutex_, and Control joins the kept texts into one JSON
 * array.
 */
#include "SyncUnit.h"

#include <stdexcept>

#include "DevCore.h"
#include "common/Json.h"

namespace Zembrix::Kzp::Test {
namespace {

const char* const kAvailableFeatures = "/api/sync_unit/available_features";

bool IsString(const rapidjson::Value& object, const char* name) {
    const auto member = object.FindMember(name);
    return member != object.MemberEnd() && member->value.IsString();
}

// Why `body` is not a report; empty when it is one.
std::string CheckReport(const std::string& body) {
    rapidjson::Document document;
    document.Parse(body.c_str(), body.size());
    if (document.HasParseError() || !document.IsObject()) {
        return "the report is not a JSON object";
    }
    const auto features = document.FindMember("features");
    if (features == document.MemberEnd() || !features->value.IsArray()) {
        return "\"features\" must be an array";
    }
    for (const auto& feature : features->value.GetArray()) {
        if (!feature.IsObject() || !IsString(feature, "name") || !IsString(feature, "state")) {
            return "every feature needs a string \"name\" and \"state\"";
        }
        const auto error = feature.FindMember("error");
        if (error != feature.MemberEnd() && !error->value.IsObject()) {
            return "a feature's \"error\" must be an object";
        }
    }
    return {};
}

}  // namespace

SyncUnit::SyncUnit(DevCore& core) : core_(core) {}

void SyncUnit::Register() {
    core_.AddRoute("POST", kAvailableFeatures,
                   [this](const DevCoreRequest& request) { return AvailableFeatures(request); });
}

std::vector<std::string> SyncUnit::Reports() const {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so callers read it without holding mutex_.
    return reports_;
}

DevCoreResponse SyncUnit::AvailableFeatures(const DevCoreRequest& request) {
    const std::string problem = CheckReport(request.body);
    if (!problem.empty()) {
        // A report that fails the check is thrown and never kept.
        throw std::invalid_argument(problem);
    }
    {
        std::lock_guard lock(mutex_);
        reports_.push_back(request.body);
    }
    return DevCoreResponse::Text(204, "");
}

DevCoreResponse SyncUnit::Control(const DevCoreRequest& request) {
    if (request.method != "GET") {
        return DevCoreResponse::Json(R"({"error":"no such control"})", 404);
    }
    // Kept reports passed the check above, so they are JSON already.
    std::string text = R"({"reports":[)";
    bool first = true;
    for (const std::string& report : Reports()) {
        // Joining the raw bodies with commas yields valid JSON only because each one parsed as an
        // object when it was kept.
        text += first ? "" : ",";
        text += report;
        first = false;
    }
    return DevCoreResponse::Json(text + "]}");
}

}  // namespace Zembrix::Kzp::Test
