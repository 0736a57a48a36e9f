#pragma once
#include <string>

#include "modules/InterfacePtr.h"
#include "rest/HTTPControllerInterface.h"
#include "rest/RestTypes.h"

namespace Zembrix::Kzp::Rest {

// Keeps one route registered for as long as it lives: the constructor
// registers it, the destructor unregisters it. Modules keep these in a
// std::vector and clear it when they finish. An empty controller handle
// registers nothing.
class RestHandler {
public:
    RestHandler(const InterfacePtr<HTTPControllerInterface>& controller, RestOperation operation,
                const std::string& path, const HandlerFunc& handler,
                const AuthorizeCallback& authorize = Role::AgentAdminAuthorizeCb);
    // The source keeps no controller, so only the new object unregisters.
    RestHandler(RestHandler&& other) noexcept;
    // Unregisters this object's route first, then takes over the other's.
    RestHandler& operator=(RestHandler&& other) noexcept;
    RestHandler(const RestHandler&) = delete;
    RestHandler& operator=(const RestHandler&) = delete;
    ~RestHandler();

private:
    void Release() noexcept;

    InterfacePtr<HTTPControllerInterface> controller_;
    RestOperation operation_;
    std::string path_;
    AuthorizeCallback authorize_;
};

}  // namespace Zembrix::Kzp::Rest
