#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agentcore/TulvonProxyInterface.h"
#include "events/EventMachineInterface.h"
#include "modules/InterfacePtr.h"
#include "modules/Module.h"
#include "net/HttpFwd.h"
#include "rest/HTTPControllerInterface.h"
#include "rest/RestTypes.h"
#include "rest/RoutePattern.h"

namespace Zembrix::Kzp {

namespace Net {
class TCPListener;
}  // namespace Net

// One registered route.
struct RestCommandHandler {
    // Logs the call, then runs the module's handler.
    Rest::HandlerFunc handler;
    Rest::RoutePattern pattern;
    Rest::AuthorizeCallback authorize;
};

// The route a request found, with the values of its parameter segments.
struct HandlerInfo {
    // Keeps the route alive for the request even if it is unregistered.
    std::shared_ptr<const RestCommandHandler> route;
    Rest::ParameterMap uriParameters;
    Rest::AuthorizeCallback authorize;
};

// The agent's REST server: serves the routes other modules register, behind
// a readiness gate and bearer-token authorization through the agent core.
class HTTPController : public Module, public HTTPControllerInterface {
public:
    // Route key: routes of one operation are tried in byte order of their
    // templates, so a literal segment wins over "{name}" at the same place.
    struct RestCommand {
        Rest::RestOperation operation;
        std::string path;

        bool operator<(const RestCommand& other) const {
            if (operation != other.operation) {
                return static_cast<int>(operation) < static_cast<int>(other.operation);
            }
            return path < other.path;
        }
    };

    HTTPController();
    ~HTTPController() override;

    // Starts listening, then reports the port to the agent core.
    bool Initialize(const ModuleDispatcher& dispatcher) override;
    // Stops the listener; returns once no request is being served.
    void Finish() override;
    void Finalize(const ModuleDispatcher& dispatcher) override;

    void RegisterHandler(Rest::RestOperation operation, const std::string& path,
                         const Rest::AuthorizeCallback& authorize, const Rest::HandlerFunc& handler) override;
    void UnregisterHandler(Rest::RestOperation operation, const std::string& path) override;
    std::string BaseURI() const override;
    std::uint16_t GetPort() const override;

    // Answers one request; never throws a std::exception.
    Net::StringResponse HandleRequest(Net::StringRequest request) const;
    // The route for the request's method and `path` (base path and query
    // removed). Throws Rest::bad_request for an unknown method and
    // Rest::not_found when no route matches.
    HandlerInfo GetHandlerInfo(const Net::StringRequest& request, const std::string& path) const;
    // Posts the event that a POST body describes in its JSON form to the
    // event machine. Throws Rest::bad_request for another method or a body
    // that does not convert, std::runtime_error for a buffer that does not
    // verify. No route leads here.
    void HandleEventRequest(const Net::StringRequest& request) const;

private:
    // The session's request handler: the request counts as a background
    // task of the module while it is served.
    Net::StringResponse Serve(Net::StringRequest request);
    void Authorize(const Net::StringRequest& request, const Rest::AuthorizeCallback& authorize) const;
    Net::StringResponse Response(const Net::StringRequest& request, Rest::ResponseCode code,
                                 const std::string& body) const;

    const std::string basePath_;
    std::unique_ptr<Net::TCPListener> listener_;
    mutable std::shared_mutex routesMutex_;
    std::map<RestCommand, std::shared_ptr<const RestCommandHandler>> routes_;
    std::atomic<std::uint16_t> port_{0};
    InterfacePtr<Em::EventMachineInterface> eventMachine_;
    InterfacePtr<TulvonProxyInterface> proxy_;
};

Module* CreateHTTPController();

}  // namespace Zembrix::Kzp
