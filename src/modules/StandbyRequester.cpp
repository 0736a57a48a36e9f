/*
 * Sets and reads the stand-by request flag through an atomic, from any thread.
 */
#include "modules/StandbyRequester.h"

namespace Zembrix::Kzp {

void StandbyRequester::SetRequestStandby(bool request) {
    requestStandby.store(request);
}

bool StandbyRequester::IsStandbyRequested() {
    return requestStandby.load();
}

}  // namespace Zembrix::Kzp
