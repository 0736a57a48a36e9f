/*
 * Registers each agent module through one chained builder call. RegisterModule names the module,
 * each Implements<> adds an interface it is offered under, and CreateFromFunc<> names the factory
 * function that builds it.
 */
#include "app/RegModules.h"

#include "agentcore/TulvonProxy.h"
#include "agentcore/TulvonProxyInterface.h"
#include "events/EventMachine.h"
#include "modules/RegisterModule.h"
#include "rest/HTTPController.h"
#include "rest/HTTPControllerInterface.h"
#include "rest/RebootDetector.h"
#include "rest/SettingsManager.h"
#include "rest/StatusController.h"
#include "rest/TulvonRegHooks.h"
#include "tasks/TaskManager.h"
#include "tasks/TaskManagerInterface.h"
#include "update/RemInstManager.h"
#include "update/RemInstManagerInterface.h"
#include "update/InstalledComponentList.h"
#include "update/UpdateController.h"
#include "update/UpdateStateManager.h"

namespace Zembrix::Kzp {

void RegModules() {
    // One row per module, in this order (the order of initialization and
    // start, and the reverse of teardown):
    //   RebootDetector, EventMachine, TulvonProxy, HTTPController,
    //   TulvonRegHooks, SettingsManager, TaskManager, RemInstManager,
    //   StatusCtrl, UpdateStateManager, UpdateController.
    RegisterModule<>("RebootDetector").Implements<RebootDetectorInterface>().CreateFromFunc<&CreateRebootDetector>();
    // Two Implements<> calls list the module under both the diagnostic and the main event-machine
    // interface, so it can be looked up by either.
    RegisterModule<>("EventMachine")
        .Implements<Em::EventMachineDiagnosticInterface>()
        .Implements<Em::EventMachineInterface>()
        .CreateFromFunc<&Em::CreateEventMachine>();
    RegisterModule<>("TulvonProxy").Implements<TulvonProxyInterface>().CreateFromFunc<&CreateTulvonProxy>();
    RegisterModule<>("HTTPController").Implements<HTTPControllerInterface>().CreateFromFunc<&CreateHTTPController>();
    // There is no Implements<> call, so the module is registered with its name and factory alone.
    RegisterModule<>("TulvonRegHooks").CreateFromFunc<&RemInst::CreateTulvonRegHooksWithComponents>();
    RegisterModule<>("SettingsManager")
        .Implements<SettingsManagerInterface>()
        .CreateFromFunc<&CreateSettingsManager>();
    RegisterModule<>("TaskManager").Implements<TaskManagerInterface>().CreateFromFunc<&CreateTaskManager>();
    RegisterModule<>("RemInstManager")
        .Implements<RemInstManagerInterface>()
        .CreateFromFunc<&CreateRemInstManager>();
    // Unlike every other row, this one passes an interface, HTTPControllerInterface, as
    // RegisterModule's own template argument, beside the StatusControllerInterface it implements.
    RegisterModule<HTTPControllerInterface>("StatusCtrl")
        .Implements<StatusControllerInterface>()
        .CreateFromFunc<&CreateStatusController>();
    RegisterModule<>("UpdateStateManager")
        .Implements<RemInst::UpdateStateManagerInterface>()
        .CreateFromFunc<&RemInst::CreateUpdateStateManager>();
    // Like TulvonRegHooks, this row names only a factory and no interface.
    RegisterModule<>("UpdateController").CreateFromFunc<&RemInst::CreateUpdateController>();
}

}  // namespace Zembrix::Kzp
