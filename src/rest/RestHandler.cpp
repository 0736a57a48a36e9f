/*
 * Ties one HTTP route's registration to an object's lifetime: the constructor registers it with
 * the controller, and Release, run by the destructor and before a move assignment, unregisters it
 * and drops the controller. A moved-from object holds no controller, so each route is unregistered
 * at most once.
 */
#include "rest/RestHandler.h"

#include <exception>
#include <utility>

#include "logger/Log.h"

namespace Zembrix::Kzp::Rest {

namespace {
constexpr const char* kChannel = "HTTPController";
}  // namespace

RestHandler::RestHandler(const InterfacePtr<HTTPControllerInterface>& controller, RestOperation operation,
                         const std::string& path, const HandlerFunc& handler, const AuthorizeCallback& authorize)
    : controller_(controller), operation_(operation), path_(path), authorize_(authorize) {
    // Without a controller nothing is registered, and Release later has nothing to undo.
    if (controller_) {
        controller_->RegisterHandler(operation_, path_, authorize_, handler);
    }
}

RestHandler::RestHandler(RestHandler&& other) noexcept
    : controller_(std::move(other.controller_)),
      operation_(other.operation_),
      path_(std::move(other.path_)),
      authorize_(std::move(other.authorize_)) {
    // Resetting the source makes its destructor do nothing, since Release acts only while a
    // controller is held.
    other.controller_.Reset();
}

RestHandler& RestHandler::operator=(RestHandler&& other) noexcept {
    if (this != &other) {
        Release();
        controller_ = std::move(other.controller_);
        other.controller_.Reset();
        operation_ = other.operation_;
        path_ = std::move(other.path_);
        authorize_ = std::move(other.authorize_);
    }
    return *this;
}

RestHandler::~RestHandler() {
    Release();
}

void RestHandler::Release() noexcept {
    if (controller_) {
        try {
            controller_->UnregisterHandler(operation_, path_);
        } catch (const std::exception& e) {
            // Runs in destructors: the route stays until the controller goes.
            KZP_LOG(kChannel, error) << "Unregistering " << path_ << " failed: " << e.what();
        }
    }
    // The handle is dropped whether unregistering worked or threw, so a second Release, as in the
    // destructor after a move assignment, does nothing.
    controller_.Reset();
}

}  // namespace Zembrix::Kzp::Rest
