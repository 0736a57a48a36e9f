/*
 * Keeps at most one Context alive per process: Create claims a process-wide flag, and the
 * destructor releases it for a later Create.
 */
#include "application/Context.h"

#include <atomic>

namespace Zembrix::Kzp::Application {
namespace {
std::atomic<bool> contextExists{false};
}

std::shared_ptr<Context> Context::Create(std::error_code& ec) {
    // exchange reads and sets the flag in one step, so two racing creators cannot both get a
    // context.
    if (contextExists.exchange(true)) {
        ec = std::make_error_code(std::errc::device_or_resource_busy);
        return nullptr;
    }
    return std::shared_ptr<Context>(new Context());
}

Context::~Context() { contextExists.store(false); }

}  // namespace Zembrix::Kzp::Application
