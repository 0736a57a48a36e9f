#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <qmb/qmb.h>

#include "agentcore/TulvonProxyInterface.h"
#include "configuration/QmbConfig.h"
#include "modules/Module.h"
#include "modules/ModuleDispatcher.h"
#include "net/HTTPLogFormatter.h"
#include "net/HTTPSender.h"
#include "net/HTTPServerLocation.h"
#include "tls/ProxySettings.h"

namespace Qmb {
class Client;
}

namespace Zembrix::Kzp {

namespace Utils {
class CacheFile;
}

// Whether the module's start waits until the agent core reports the backend
// address (0) or the module is ready once it knows its identifiers (1).
enum WAIT_REGISTRATION_FLAG : std::uint32_t {
    WAIT_REGISTRATION = 0,
    NO_WAIT_REGISTRATION = 1,
};

constexpr const char* CACHE_PATH = "resources_cache.json";
constexpr const char* OLD_CACHE_PATH = "tulvon_proxy_cache.json";
constexpr const char* CACHE_VALUE_AGENT_ID = "agentId";
constexpr const char* CACHE_VALUE_RESOURCE_ID = "resourceId";

// Sets the client library up: unit name, log level and a log function that
// writes the library's lines on the channel "Qmb".
void ConfigureQmbLib(const std::string& unitName, const QmbConfig& config);

// The link to the local agent core. Initialize connects through the client
// library; Start learns the agent's identifiers and waits until the agent
// core reports the backend address; Finish ends every wait and turns every
// later request into a synthetic 504.
class TulvonProxy final : public Module, public TulvonProxyInterface {
public:
    TulvonProxy();
    explicit TulvonProxy(WAIT_REGISTRATION_FLAG flag);
    ~TulvonProxy() override;

    bool Initialize(const ModuleDispatcher& dispatcher) override;
    void Start(const ModuleDispatcher& dispatcher) override;
    void Finish() override;

    using TulvonProxyInterface::SendRequest;
    Response SendRequest(Verb verb, const std::string& target, const Headers& headers, std::string body,
                         const Net::RetrySettings& retry) override;

    std::string GetAuthorizationToken(bool refresh) override;
    bool VerifyAuthorizationToken(const std::string& token,
                                  const std::function<bool(const Role::RoleInfo&)>& accept) override;
    std::string GetUpstreamToken(const std::string& scope) override;
    std::string GetResourceId(bool force) override;
    std::string GetAgentId() override;
    std::string GetBackendAddress(bool fromRegistration) override;
    std::uint16_t GetServicePort(bool reconnect) override;
    bool IsReady() override;
    std::vector<Unit> GetUnits() override;
    RegistrationInfo GetRegistrationInfo() override;
    ProxySettings GetProxySettings(bool refresh) override;
    void NotifyReady(const std::string& host, std::uint16_t port) override;
    bool RemoveCacheFile() override;
    Response SendRequest(Verb verb, const std::string& target, const Headers& headers, const Form& form,
                         const Net::RetrySettings& retry) override;
    Response SendRequest(Verb verb, const std::string& target, const Headers& headers, const unsigned char* data,
                         std::size_t size, const Net::RetrySettings& retry) override;

    using RetryCallback = std::function<bool(const Net::Error& error, std::size_t attempt)>;
    // Up to 10 retries, waiting 1, 2, 4 ... 64 seconds; transient statuses only.
    RetryCallback GetDefaultRetryCallback() const;
    // Up to 32 retries 10 seconds apart; transient statuses only.
    RetryCallback GetPqsRetryCallback() const;
    static Net::HTTPLoggingSettings GetLoggingSettings();

protected:
    Net::StringResponse SendImpl(Net::StringRequest request, const Net::SendRequestParams& params) override;
    Net::StringResponse SendImpl(Net::HttpRequest<Net::HttpBufferBody> request,
                                 const Net::SendRequestParams& params) override;

private:
    void Connect();
    void RefreshTulvonLocation();
    void ReconnectToTulvon();
    void InitHTTPSender();
    void OpenResourceCache();
    Net::HTTPServerLocation GetLocation() const;
    qmb_client_t* ClientHandle() const;
    Utils::CacheFile& Cache() const;
    // Stores a value readable by the agent's user only; a failure to write
    // the file is logged, the value stays in memory.
    void StoreInCache(const std::string& key, const std::string& value);

    bool IsAuthTokenVerified(const std::string& token,
                             const std::function<bool(const std::string&, const std::string&, const std::string&,
                                                      const std::string&)>& callback);
    void IdentifyAgent();
    void GetResourceIdFromPQS(bool withRetry);
    void ParseProxySettings(const std::string& body);

    template <class Body>
    Net::StringResponse SendPrepared(Net::HttpRequest<Body>& request, const Net::RetrySettings& retry);
    template <class Body>
    Net::StringResponse SendOnce(const Net::HttpRequest<Body>& request, const Net::RetrySettings& retry);

    // True once the module finished or the agent is stopping.
    bool StopRequested() const;
    // Waits `duration` on the wait-clock seam; false when a stop ended it early.
    bool WaitUnlessStopped(std::chrono::steady_clock::duration duration) const;

    std::unique_ptr<Qmb::Client> client_;
    std::unique_ptr<Utils::CacheFile> cache_;
    ProxySettings proxySettings_;
    std::atomic<bool> proxySettingsReceived_{false};
    std::string token_;
    std::mutex tokenMutex_;
    std::mutex agentIdMutex_;
    std::mutex resourceIdMutex_;
    mutable std::mutex proxySettingsMutex_;
    mutable std::mutex locationMutex_;
    std::optional<Net::HTTPServerLocation> location_;
    std::atomic<bool> ready_{false};
    std::atomic<bool> stop_{false};
    mutable std::mutex waitMutex_;
    mutable std::condition_variable waitCondition_;
    std::atomic<std::uint32_t> waitRegistration_;
    std::unique_ptr<Net::HTTPSender> sender_;
    std::uint64_t resourceRetryLimit_ = 32;
    std::uint64_t resourceRetryWaitSeconds_ = 10;
    // Tells whether the agent is stopping; set by Initialize.
    std::optional<ModuleDispatcher> dispatcher_;
};

Module* CreateTulvonProxy();
Module* CreateHVXTulvonProxy();

}  // namespace Zembrix::Kzp
