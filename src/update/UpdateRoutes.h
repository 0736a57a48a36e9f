#pragma once
#include <set>
#include <string>
#include <vector>

#include "modules/InterfacePtr.h"
#include "rest/HTTPControllerInterface.h"
#include "rest/RestHandler.h"
#include "rest/RestTypes.h"
#include "update/AvailableFeatures.h"
#include "update/ComponentsFeatureMap.h"
#include "update/UpdateRequest.h"
#include "update/UpdateStateManagerInterface.h"

namespace Zembrix::Kzp::RemInst {

// What the update routes need of the update controller. Called from the HTTP
// server's worker threads, concurrently.
class UpdateRouteHost {
public:
    virtual ~UpdateRouteHost() = default;

    // The management thread has finished its start-up phase.
    virtual bool IsReady() const = 0;
    // An update task is inside the controller's run.
    virtual bool IsTaskRunning() const = 0;
    virtual UpdateStateManagerInterface& Store() const = 0;
    virtual const ComponentsFeatureMap& FeatureMap() const = 0;
    // The components update for a feature request, with the controller's
    // tracking of dynamically installed components.
    virtual UpdateRequest ToUpdateRequest(const LsFeatures& request) const = 0;
    virtual std::string ComponentsJson() const = 0;
    virtual std::string GetWebInstallerPath() const = 0;
    // Marks the next update task for cancellation and has the update queue
    // consumed so that the task the backend offers is taken and cancelled;
    // clears the mark again when the consume fails. Must not block the
    // caller for the consume's retries.
    virtual void ConsumeToCancelIncomingTask() = 0;
};

// The five routes of the update controller.
class UpdateRoutes {
public:
    explicit UpdateRoutes(UpdateRouteHost& host) : host_(host) {}

    // Registers the routes in their fixed order; each stays registered for
    // as long as its handler object lives. The handlers use this object.
    std::vector<Rest::RestHandler> Register(const InterfacePtr<HTTPControllerInterface>& controller);

    Rest::RestResponse Consume(const Rest::RestRequest& request);
    Rest::RestResponse LsFeatures(const Rest::RestRequest& request);
    Rest::RestResponse InvalidateFeatures(const Rest::RestRequest& request);
    Rest::RestResponse Components(const Rest::RestRequest& request);
    Rest::RestResponse WebInstallerPath(const Rest::RestRequest& request);

private:
    UpdateRouteHost& host_;
};

extern const char* const WEB_INSTALLER_NAME;

// The installer source directory of the executors joined with the web
// installer's name.
std::string MakeWebInstallerPath();

// 202 for accepted and accepted_copy, 204 for up_to_date, 409 for
// full_update_conflict; std::invalid_argument "Unknown enqueue result: <name>"
// otherwise.
Rest::ResponseCode FormRestResponseCode(UpdateRequestEnqueueResult result);

// The three lists of a feature request body; std::runtime_error with the
// text for a 400 answer.
RemInst::LsFeatures ParseFeaturesRequest(const std::string& body);

}  // namespace Zembrix::Kzp::RemInst
