#include "app/RegModules.h"

#include "agentcore/TulvonProxy.h"
#include "agentcore/TulvonProxyInterface.h"
#include "modules/RegisterModule.h"
#include "update/UpdateStateManager.h"

namespace Zembrix::Kzp {

void RegModules() {
    // One row per module, in this order (the order of initialization and
    // start, and the reverse of teardown); each row is added with its module:
    //   RebootDetector, EventMachine, TulvonProxy, HTTPController,
    //   TulvonRegHooks, SettingsManager, TaskManager, RemInstManager,
    //   StatusCtrl, UpdateStateManager, UpdateController.
    RegisterModule<>("TulvonProxy").Implements<TulvonProxyInterface>().CreateFromFunc<&CreateTulvonProxy>();
    RegisterModule<>("UpdateStateManager")
        .Implements<RemInst::UpdateStateManagerInterface>()
        .CreateFromFunc<&RemInst::CreateUpdateStateManager>();
}

}  // namespace Zembrix::Kzp
