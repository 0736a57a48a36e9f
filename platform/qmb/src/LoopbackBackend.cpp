#include "Internal.h"

namespace Qmb::Detail::LoopbackBackend {

qmb_error_t* Connect(qmb_client_t**) { return MakeError(kUnreachable, "agent core is not reachable"); }
qmb_error_t* GetText(qmb_client_t*, const char*, const char*, char*, std::size_t, std::size_t*) {
    return MakeError(kUnreachable, "agent core is not reachable");
}
qmb_error_t* Verify(qmb_client_t*, const char*, std::size_t, qmb_claim_callback, void*) {
    return MakeError(kUnreachable, "agent core is not reachable");
}
qmb_error_t* Notify(qmb_client_t*, const char*, std::uint16_t) {
    return MakeError(kUnreachable, "agent core is not reachable");
}
qmb_error_t* Reconnect(qmb_client_t*) { return MakeError(kUnreachable, "agent core is not reachable"); }

}  // namespace Qmb::Detail::LoopbackBackend
