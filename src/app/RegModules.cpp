#include "app/RegModules.h"

#include "modules/RegisterModule.h"
#include "rest/HTTPController.h"
#include "rest/HTTPControllerInterface.h"

namespace Zembrix::Kzp {

void RegModules() {
    // One row per module, in this order (the order of initialization and
    // start, and the reverse of teardown); each row is added with its module:
    //   RebootDetector, EventMachine, TulvonProxy, HTTPController,
    //   TulvonRegHooks, SettingsManager, TaskManager, RemInstManager,
    //   StatusCtrl, UpdateStateManager, UpdateController.
    RegisterModule<>("HTTPController").Implements<HTTPControllerInterface>().CreateFromFunc<&CreateHTTPController>();
}

}  // namespace Zembrix::Kzp
