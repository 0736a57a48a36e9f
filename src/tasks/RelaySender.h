#pragma once
#include "net/RetrySettings.h"
#include "tasks/Service.h"

namespace Zembrix::Kzp {
class TulvonProxyInterface;
}

namespace Zembrix::Kzp::Tmgr {

// A sender that relays each request through the agent-core link with the
// given retry policy: method, target, body, and the header fields as an
// ordered map (of repeated names the first is kept). Without a link it
// answers an empty 200 without sending anything. The link replaces "Host"
// and "Authorization" with its own.
Sender MakeRelaySender(TulvonProxyInterface* link, Net::RetrySettings retry);

}  // namespace Zembrix::Kzp::Tmgr
