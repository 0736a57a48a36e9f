#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "modules/InterfacePtr.h"
#include "modules/Module.h"
#include "modules/PausableComponent.h"
#include "modules/StandbyRequester.h"
#include "rest/RestHandler.h"
#include "rest/StatusControllerConfig.h"
#include "rest/StatusControllerInterface.h"

namespace Zembrix::Kzp {

class HTTPControllerInterface;

// Answers the health check and switches the pausable modules that were
// initialized before it into and out of standby. A module that does not reach
// the requested state is set back together with every module switched before
// it, so the agent never stays half in standby.
class StatusController : public Module, public StatusControllerInterface {
public:
    StatusController(InterfacePtr<HTTPControllerInterface> controller, StatusControllerConfig config);
    ~StatusController() override;

    bool Initialize(const ModuleDispatcher& dispatcher) override;
    void Finalize(const ModuleDispatcher& dispatcher) override;

    void SetIsInitialized(bool initialized) override;

    // The REST handlers without the REST types; each returns {status, body}.
    std::pair<int, std::string> HandleHealthcheck() const;
    std::pair<int, std::string> HandleStandbyPut(const std::string& body);
    std::pair<int, std::string> HandleStandbyGet() const;

private:
    // Returns the standby state in effect afterwards.
    bool EnableStandbyMode(bool standby);

    InterfacePtr<HTTPControllerInterface> controller_;
    std::vector<Rest::RestHandler> routes_;
    std::vector<InterfacePtr<PausableComponent>> pausables_;
    std::vector<InterfacePtr<StandbyRequester>> requesters_;
    std::atomic<bool> initialized_{false};
    bool standbyHealthchecks_;
    std::atomic<bool> standby_{false};
    std::mutex standbyMutex_;
};

Module* CreateStatusController(InterfacePtr<HTTPControllerInterface> controller);

}  // namespace Zembrix::Kzp
