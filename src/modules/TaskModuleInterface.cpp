/*
 * Default progress query: reports nothing and leaves the progress untouched.
 */
#include "modules/TaskModuleInterface.h"

namespace Zembrix::Kzp {

bool TaskModuleInterface::GetProgress(TaskProgress&) {
    return false;
}

}  // namespace Zembrix::Kzp
