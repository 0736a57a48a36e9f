#pragma once
#include <cstdint>
#include <string>

#include "rest/RestTypes.h"

namespace Zembrix::Kzp {

// The agent's REST server as modules see it. Modules normally hold their
// routes through Rest::RestHandler rather than calling this directly.
// Every operation may be called from any thread, also while requests run.
class HTTPControllerInterface {
public:
    virtual ~HTTPControllerInterface() = default;

    // Adds the route, or replaces the handler of the same operation and
    // template. `path` is relative to BaseURI(); a segment "/{name}" after a
    // literal segment captures a value into RestRequest::uriParameters.
    virtual void RegisterHandler(Rest::RestOperation operation, const std::string& path,
                                 const Rest::AuthorizeCallback& authorize, const Rest::HandlerFunc& handler) = 0;
    // Removes exactly this route; a missing one is no error. A request that
    // already found the route still completes with it.
    virtual void UnregisterHandler(Rest::RestOperation operation, const std::string& path) = 0;
    // "/api/<unit name>/v1".
    virtual std::string BaseURI() const = 0;
    // The port the server listens on; 0 when unknown.
    virtual std::uint16_t GetPort() const { return 0; }
};

}  // namespace Zembrix::Kzp
