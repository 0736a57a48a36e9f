#include "app/RegModules.h"

#include "events/EventMachine.h"
#include "modules/RegisterModule.h"
#include "update/UpdateStateManager.h"

namespace Zembrix::Kzp {

void RegModules() {
    // One row per module, in this order (the order of initialization and
    // start, and the reverse of teardown); each row is added with its module:
    //   RebootDetector, EventMachine, TulvonProxy, HTTPController,
    //   TulvonRegHooks, SettingsManager, TaskManager, RemInstManager,
    //   StatusCtrl, UpdateStateManager, UpdateController.
    RegisterModule<>("EventMachine")
        .Implements<Em::EventMachineDiagnosticInterface>()
        .Implements<Em::EventMachineInterface>()
        .CreateFromFunc<&Em::CreateEventMachine>();
    RegisterModule<>("UpdateStateManager")
        .Implements<RemInst::UpdateStateManagerInterface>()
        .CreateFromFunc<&RemInst::CreateUpdateStateManager>();
}

}  // namespace Zembrix::Kzp
