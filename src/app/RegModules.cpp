#include "app/RegModules.h"

#include "agentcore/TulvonProxy.h"
#include "agentcore/TulvonProxyInterface.h"
#include "modules/RegisterModule.h"
#include "rest/HTTPController.h"
#include "rest/HTTPControllerInterface.h"
#include "rest/RebootDetector.h"
#include "rest/SettingsManager.h"
#include "rest/StatusController.h"
#include "rest/TulvonRegHooks.h"
#include "tasks/TaskManager.h"
#include "tasks/TaskManagerInterface.h"

namespace Zembrix::Kzp {

void RegModules() {
    // One row per module, in this order (the order of initialization and
    // start, and the reverse of teardown); each row is added with its module:
    //   RebootDetector, EventMachine, TulvonProxy, HTTPController,
    //   TulvonRegHooks, SettingsManager, TaskManager, RemInstManager,
    //   StatusCtrl, UpdateStateManager, UpdateController.
    RegisterModule<>("RebootDetector").Implements<RebootDetectorInterface>().CreateFromFunc<&CreateRebootDetector>();
    RegisterModule<>("TulvonProxy").Implements<TulvonProxyInterface>().CreateFromFunc<&CreateTulvonProxy>();
    RegisterModule<>("HTTPController").Implements<HTTPControllerInterface>().CreateFromFunc<&CreateHTTPController>();
    RegisterModule<>("TulvonRegHooks").CreateFromFunc<&CreateTulvonRegHooks>();
    RegisterModule<>("SettingsManager")
        .Implements<SettingsManagerInterface>()
        .CreateFromFunc<&CreateSettingsManager>();
    RegisterModule<>("TaskManager").Implements<TaskManagerInterface>().CreateFromFunc<&CreateTaskManager>();
    RegisterModule<HTTPControllerInterface>("StatusCtrl")
        .Implements<StatusControllerInterface>()
        .CreateFromFunc<&CreateStatusController>();
}

}  // namespace Zembrix::Kzp
