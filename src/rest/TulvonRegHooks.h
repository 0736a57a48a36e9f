#pragma once
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modules/InterfacePtr.h"
#include "modules/Module.h"
#include "rest/ComponentListSource.h"
#include "rest/RestHandler.h"

namespace Zembrix::Kzp {

class HTTPControllerInterface;
class TulvonProxyInterface;
class UpdateManagerInterface;

// Serves the hooks that the agent core calls around the host's registration:
// the post hooks drop the agent core's resource cache file, the
// pre-registration hook lists the installed components (update-controller
// only). In update-controller mode it also reports the REST server's address
// to the agent core.
class TulvonRegHooks : public Module {
public:
    // With `withoutPreRegistration` the pre-registration hook is not offered.
    TulvonRegHooks(std::unique_ptr<ComponentListSource> components, bool withoutPreRegistration);
    ~TulvonRegHooks() override;

    bool Initialize(const ModuleDispatcher& dispatcher) override;
    void Start(const ModuleDispatcher& dispatcher) override;
    void Finish() override;
    void Finalize(const ModuleDispatcher& dispatcher) override;

private:
    void RegisterRoutes();
    // Runs `work` on a thread of its own; the module waits for these threads
    // before it lets go of the handles they use.
    void RunHook(std::function<void()> work);
    void WaitForHooks();
    void DropCacheFile();
    std::string PreRegistrationBody() const;

    InterfacePtr<HTTPControllerInterface> controller_;
    InterfacePtr<TulvonProxyInterface> proxy_;
    InterfacePtr<UpdateManagerInterface> updateManager_;
    std::unique_ptr<ComponentListSource> components_;
    std::vector<Rest::RestHandler> routes_;
    bool withoutPreRegistration_;

    std::mutex hooksMutex_;
    std::list<std::future<void>> hooks_;
    bool hooksClosed_ = false;
};

// With the empty component list: the pre-registration hook of the unit
// "update-controller" reports no components.
Module* CreateTulvonRegHooks();
// The same module without the pre-registration hook.
Module* CreateHVXTulvonRegHooks();

}  // namespace Zembrix::Kzp
