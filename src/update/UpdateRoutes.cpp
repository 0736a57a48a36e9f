/*
 * Serves the update controller's HTTP routes. Each handler checks the request, builds an
 * UpdateRequest through the host, enqueues it in the host's store and turns the enqueue result
 * into an HTTP status. Feature bodies are JSON objects whose added, removed and current lists are
 * parsed into LsFeatures. Parse and validation failures are thrown as std::runtime_error and
 * caught by the handler, whose 400 answer carries the message as its body. Register binds every
 * route to a member of this object, so the object must outlive the handlers it returns.
 */
#include "update/UpdateRoutes.h"

#include <algorithm>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <boost/filesystem/operations.hpp>

#include "common/Json.h"
#include "logger/Log.h"
#include "rest/RestError.h"
#include "update/BaseExecutor.h"
#include "update/FeatureDeduction.h"

namespace Zembrix::Kzp::RemInst {
namespace {

const char* const kChannel = "UpdateController";

// The body defaults to empty, which is what the status-only answers (503, 204, and the
// InvalidateFeatures result) send.
Rest::RestResponse Answer(Rest::ResponseCode code, std::string body = {}) { return Rest::RestResponse{code, std::move(body)}; }

Rest::ResponseCode Status(int number) { return static_cast<Rest::ResponseCode>(number); }

// Rejects both unparsable text and valid JSON that is not an object; for example "[1]" parses but
// still throws. The whole body goes into the message, which becomes the 400 answer text.
rapidjson::Document ConvertRequestBodyToJsonDoc(const std::string& body) {
    rapidjson::Document document;
    json::Parse(document, body);
    if (document.HasParseError() || !document.IsObject()) {
        throw std::runtime_error("Cannot parse json: " + body);
    }
    return document;
}

// A null value leaves the set untouched, so it reads as an empty list. Any element that is not a
// string, or is an empty string, fails the whole request. Duplicates collapse in the set, so
// ["a","a"] yields {"a"}. Building each name from its length keeps embedded NUL characters.
void ReadFeatureList(const rapidjson::Value& value, std::set<std::string>& names) {
    if (value.IsNull()) {
        return;
    }
    if (!value.IsArray()) {
        throw std::runtime_error("feature list or null is expected as field value");
    }
    for (const auto& element : value.GetArray()) {
        if (!element.IsString()) {
            throw std::runtime_error("feature value is not of string type");
        }
        if (element.GetStringLength() == 0) {
            throw std::runtime_error("feature value is empty");
        }
        names.emplace(element.GetString(), element.GetStringLength());
    }
}

RemInst::LsFeatures ParseFeaturesDocument(const rapidjson::Document& document) {
    RemInst::LsFeatures request;
    // Each entry points into request, so the loop fills request's own sets in place. A field that
    // is absent is skipped, while a present field of the wrong type throws from ReadFeatureList.
    const std::pair<const char*, std::set<std::string>*> lists[] = {
        {FEATURE_REQUEST_ADD_FIELD, &request.added},
        {FEATURE_REQUEST_REMOVE_FIELD, &request.removed},
        {FEATURE_REQUEST_CURRENT_FIELD, &request.current},
    };
    for (const auto& [name, names] : lists) {
        const auto member = document.FindMember(name);
        if (member != document.MemberEnd()) {
            ReadFeatureList(member->value, *names);
        }
    }
    return request;
}

// Returns the names in a that are not in b. std::set keeps both inputs sorted, as set_difference
// requires. For example, a={x,y} and b={y,z} give {x}.
std::set<std::string> GetDiff(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::set<std::string> diff;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(diff, diff.end()));
    return diff;
}

}  // namespace

const char* const WEB_INSTALLER_NAME = "installer.bin";

std::string MakeWebInstallerPath() {
    return (boost::filesystem::path(BaseExecutor::ProvideSourcePath()) / WEB_INSTALLER_NAME).string();
}

Rest::ResponseCode FormRestResponseCode(UpdateRequestEnqueueResult result) {
    switch (result) {
        case UpdateRequestEnqueueResult::accepted:
        case UpdateRequestEnqueueResult::accepted_copy:
            return Status(202);
        case UpdateRequestEnqueueResult::up_to_date:
            return Status(204);
        case UpdateRequestEnqueueResult::full_update_conflict:
            return Status(409);
        // This branch catches not_allowed and any value outside the enum, which is then named
        // through operator<< in the message.
        default:
            break;
    }
    std::ostringstream name;
    name << result;
    throw std::invalid_argument("Unknown enqueue result: " + name.str());
}

RemInst::LsFeatures ParseFeaturesRequest(const std::string& body) {
    return ParseFeaturesDocument(ConvertRequestBodyToJsonDoc(body));
}

// Every lambda captures this, which is why the handlers depend on this object staying alive.
std::vector<Rest::RestHandler> UpdateRoutes::Register(const InterfacePtr<HTTPControllerInterface>& controller) {
    std::vector<Rest::RestHandler> handlers;
    handlers.emplace_back(
        controller, Rest::RestOperation::POST, "/update/consume",
        [this](Rest::RestRequest request) { return Consume(request); }, Role::UpdateControllerNotifierAuthorizeCb);
    handlers.emplace_back(
        controller, Rest::RestOperation::POST, "/ls_features",
        [this](Rest::RestRequest request) { return LsFeatures(request); }, Role::UpdateControllerAdminAuthorizeCb);
    handlers.emplace_back(
        controller, Rest::RestOperation::POST, "/invalidate_features",
        [this](Rest::RestRequest request) { return InvalidateFeatures(request); },
        Role::UpdateControllerAdminAuthorizeCb);
    handlers.emplace_back(
        controller, Rest::RestOperation::GET, "/components",
        [this](Rest::RestRequest request) { return Components(request); }, Role::UpdateControllerReadAuthorizeCb);
    handlers.emplace_back(
        controller, Rest::RestOperation::GET, "/web_installer_path",
        [this](Rest::RestRequest request) { return WebInstallerPath(request); },
        Role::UpdateControllerReadAuthorizeCb);
    return handlers;
}

// The answer is always 204, whatever the queue does. The in-progress request is read before the
// enqueue. If an identical full update was already waiting (accepted_copy), or a full update is
// running, a live task is asked to be cancelled. With no live task but a full update still marked
// in progress, that row is completed as stuck. An accepted_copy with no task and no full update in
// progress changes nothing more.
Rest::RestResponse UpdateRoutes::Consume(const Rest::RestRequest&) {
    KZP_LOG(kChannel, info) << "handling consume request for queue: " << AUTO_UPDATE_QUEUE;
    UpdateStateManagerInterface& store = host_.Store();
    const auto inProgress = store.GetUpdateRequestInProgress();
    const bool fullUpdateInProgress = inProgress && inProgress->type == UpdateRequest::Type::full_update;
    const UpdateRequestEnqueueResult result = store.EnqueueUpdateRequest(FullUpdateRequest());
    if (result == UpdateRequestEnqueueResult::accepted_copy || fullUpdateInProgress) {
        if (host_.IsTaskRunning()) {
            KZP_LOG(kChannel, error) << "has a full update in progress or another full update in the queue and a "
                                        "running active task, trying to cancel the incoming task.";
            host_.ConsumeToCancelIncomingTask();
        } else if (fullUpdateInProgress) {
            KZP_LOG(kChannel, warning) << "completing the stuck auto-update task in the internal queue.";
            store.CompleteUpdateRequestInProgress();
        }
    }
    return Answer(Status(204));
}

Rest::RestResponse UpdateRoutes::LsFeatures(const Rest::RestRequest& request) {
    // Readiness is checked before the body is parsed, so a not-ready controller answers 503 even
    // to malformed requests.
    if (!host_.IsReady()) {
        KZP_LOG(kChannel, warning) << "not ready to accept features (un)installation request";
        return Answer(Status(503));
    }
    RemInst::LsFeatures features;
    try {
        features = ParseFeaturesRequest(request.body);
        // The request must add or remove something, every removed name must also appear in
        // current, and current is required only when something is removed. For example,
        // removed={a,b} with current={a} fails with "... not part of 'current' list: b".
        if (features.added.empty() && features.removed.empty()) {
            throw std::runtime_error("both 'added' and 'removed' fields are empty");
        }
        if (!features.removed.empty() && features.current.empty()) {
            throw std::runtime_error("'current' field is empty, while 'removed' isn't");
        }
        const std::set<std::string> notCurrent = GetDiff(features.removed, features.current);
        if (!notCurrent.empty()) {
            throw std::runtime_error("'removed' list component is not part of 'current' list: " +
                                     *notCurrent.begin());
        }
    } catch (const std::runtime_error& e) {
        return Answer(Status(400), e.what());
    }
    UpdateStateManagerInterface& store = host_.Store();
    // Components are read after the enqueue, so names queued by this call already show their
    // installing or uninstalling state in the body.
    const UpdateRequestEnqueueResult result = store.EnqueueUpdateRequest(host_.ToUpdateRequest(features));
    const Rest::ResponseCode code = FormRestResponseCode(result);
    return Answer(code, FormLsFeaturesResponseBody(host_.FeatureMap(), store.GetComponents(), features, result));
}

Rest::RestResponse UpdateRoutes::InvalidateFeatures(const Rest::RestRequest& request) {
    if (!host_.IsReady()) {
        KZP_LOG(kChannel, warning) << "not ready to accept features invalidate request";
        return Answer(Status(503));
    }
    RemInst::LsFeatures features;
    try {
        // current must be present, non-null and an array. Any added or removed lists in the body
        // are parsed too, but they are overwritten below.
        const rapidjson::Document document = ConvertRequestBodyToJsonDoc(request.body);
        const auto current = document.FindMember(FEATURE_REQUEST_CURRENT_FIELD);
        if (current == document.MemberEnd()) {
            throw std::runtime_error("no 'current' field provided");
        }
        if (current->value.IsNull()) {
            throw std::runtime_error("'current' field value is null");
        }
        if (!current->value.IsArray()) {
            throw std::runtime_error("'current' field value is not list");
        }
        features = ParseFeaturesDocument(document);
    } catch (const std::runtime_error& e) {
        return Answer(Status(400), e.what());
    }
    // The request becomes: install every current feature and uninstall every known feature that is
    // not current. For example, all={a,b,c} with current={a} gives added={a} and removed={b,c}.
    // The answer carries only the status.
    features.added = features.current;
    features.removed = GetDiff(host_.FeatureMap().GetAllFeatures(), features.current);
    const UpdateRequestEnqueueResult result = host_.Store().EnqueueUpdateRequest(host_.ToUpdateRequest(features));
    return Answer(FormRestResponseCode(result));
}

Rest::RestResponse UpdateRoutes::Components(const Rest::RestRequest&) {
    // The host's JSON is returned unchanged, with no readiness check.
    return Answer(Rest::ResponseCode::OK, host_.ComponentsJson());
}

Rest::RestResponse UpdateRoutes::WebInstallerPath(const Rest::RestRequest&) {
    const std::string path = host_.GetWebInstallerPath();
    // Taking the status through an error_code means a filesystem error does not throw. A failing
    // status then counts as a missing file, which yields a 500 that names the path.
    boost::system::error_code ignored;
    if (!boost::filesystem::exists(boost::filesystem::status(path, ignored))) {
        const std::string message = "Installer is absent: " + path;
        KZP_LOG(kChannel, error) << message;
        return Answer(Rest::ResponseCode::INTERNAL_SERVER_ERROR, message);
    }
    return Answer(Rest::ResponseCode::OK, path);
}

}  // namespace Zembrix::Kzp::RemInst
