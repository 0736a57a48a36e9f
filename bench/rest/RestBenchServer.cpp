// The REST controller as the agent runs it, in-process, with a stand-in for
// the agent-core link: always ready, and admitting the one token "bench" with
// the agent's admin role. Serves "/status" and an authorized GET "/bench".
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "../http_server/BenchOptions.h"
#include "agentcore/TulvonProxyInterface.h"
#include "configuration/Configuration.h"
#include "logger/Logger.h"
#include "modules/ModuleManager.h"
#include "modules/RegisterModule.h"
#include "rest/HTTPController.h"

using namespace Zembrix::Kzp;

namespace {

// Stands in for the agent-core link so that the controller can start without a real agent core.
// Only token checks and readiness get answers; every other call aborts, so any unexpected use of
// the link ends the run instead of returning invented data.
class ReadyLink : public Module, public TulvonProxyInterface {
public:
    bool VerifyAuthorizationToken(const std::string& token,
                                  const std::function<bool(const Role::RoleInfo&)>& accept) override {
        // The predicate is called only for the token "bench", and always with the same fixed role,
        // so the result is whatever the handler's predicate says about that role.
        return token == "bench" && accept(Role::RoleInfo("ynx_agent", "admin"));
    }
    bool IsReady() override { return true; }
    void NotifyReady(const std::string&, std::uint16_t) override {}

    Response SendRequest(Verb, const std::string&, const Headers&, std::string, const Net::RetrySettings&) override {
        std::abort();
    }
    Response SendRequest(Verb, const std::string&, const Headers&, const Form&, const Net::RetrySettings&) override {
        std::abort();
    }
    Response SendRequest(Verb, const std::string&, const Headers&, const unsigned char*, std::size_t,
                         const Net::RetrySettings&) override {
        std::abort();
    }
    std::string GetAuthorizationToken(bool) override { std::abort(); }
    std::string GetUpstreamToken(const std::string&) override { std::abort(); }
    std::string GetResourceId(bool) override { std::abort(); }
    std::string GetAgentId() override { std::abort(); }
    std::string GetBackendAddress(bool) override { std::abort(); }
    std::uint16_t GetServicePort(bool) override { std::abort(); }
    std::vector<Unit> GetUnits() override { std::abort(); }
    RegistrationInfo GetRegistrationInfo() override { std::abort(); }
    ProxySettings GetProxySettings(bool) override { std::abort(); }
    bool RemoveCacheFile() override { std::abort(); }

protected:
    Net::StringResponse SendImpl(Net::HttpRequest<Net::HttpStringBody>, const Net::SendRequestParams&) override {
        std::abort();
    }
    Net::StringResponse SendImpl(Net::HttpRequest<Net::HttpBufferBody>, const Net::SendRequestParams&) override {
        std::abort();
    }
};

// The factory that CreateFromFunc calls; each call builds a new link.
Module* CreateReadyLink() {
    return new ReadyLink();
}

// Handler predicate for "/bench". With ReadyLink as the link, it is true for the "bench" token and
// false for any other token.
bool AgentAdmin(const Role::RoleInfo& claim) {
    return claim.service == "ynx_agent" && claim.role == "admin";
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = BenchServer::ParseOptions(argc, argv);
    // Taken before any module is created; WaitForStopSignal at the end waits on the same set.
    const auto stopSignals = BenchServer::BlockStopSignals();
    Logger::Get().SetSeverityLevel(warning);

    // mkdtemp rewrites the trailing XXXXXX in place, so the template has to be a writable array
    // and not a string literal; a null result means no directory was made.
    char dir[] = "/tmp/ynx-rest-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string config = std::string(dir) + "/bench.yaml";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is handed to the configuration.
    std::ofstream(config) << "listen:\n  http: " << options.address << ":" << options.port << "\n";
    Configuration::Get().SetConfigFilePath(config);

    // Registered under the link's interface, so any module that asks for TulvonProxyInterface
    // receives ReadyLink.
    RegisterModule<>("TulvonProxy").Implements<TulvonProxyInterface>().CreateFromFunc<&CreateReadyLink>();
    // Cast to the concrete controller, because RegisterHandler and GetPort are called on that type
    // further down.
    auto* controller = dynamic_cast<HTTPController*>(RegisterModule<>("HTTPController")
                                                          .Implements<HTTPControllerInterface>()
                                                          .CreateFromFunc<&CreateHTTPController>());
    ModuleManager manager;
    // The configuration file is read while the modules initialize, so it can be deleted only after
    // this call.
    manager.InitializeAllModules();
    // Once the file is gone, the now empty directory can be removed.
    std::remove(config.c_str());
    rmdir(dir);
    // The handler is added after initialization, once the controller exists; it ignores the
    // request and always returns the same body.
    controller->RegisterHandler(Rest::RestOperation::GET, "/bench", AgentAdmin, [](Rest::RestRequest) {
        return Rest::RestResponse{Rest::ResponseCode::OK, BenchServer::Body};
    });

    // Reports the port the controller gives back, not the port from the options.
    BenchServer::AnnouncePort(controller->GetPort());
    BenchServer::WaitForStopSignal(stopSignals);
    // Shuts the modules down before the process exits.
    manager.Destroy();
    return 0;
}
