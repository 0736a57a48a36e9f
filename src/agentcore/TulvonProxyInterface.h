/*
 * Declares what other modules use to reach the local agent core: relayed HTTP requests with
 * string, form or raw-byte bodies, Send for requests the caller built with either body kind, and
 * queries for tokens, identifiers, registration data, units and proxy settings. The header-less
 * SendRequest overloads are plain members that forward to the pure virtual ones taking headers, so
 * an implementation supplies only the virtual set.
 */
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agentcore/Roles.h"
#include "net/HTTPSenderInterface.h"
#include "net/HttpFwd.h"
#include "net/RetrySettings.h"
#include "tls/ProxySettings.h"

namespace boost::beast::http {
// An opaque declaration lets Verb be named here without including Beast's message headers.
enum class verb;
}  // namespace boost::beast::http

namespace Zembrix::Kzp {

// What the other modules see of the link to the local agent core: requests
// relayed through it, tokens, identities, registration and units.
// Every operation may be called from any thread.
class TulvonProxyInterface : public Net::HTTPProxy,
                             public Net::BasicHTTPSenderInterface<Net::HttpStringBody, Net::HttpStringBody>,
                             public Net::BasicHTTPSenderInterface<Net::HttpBufferBody, Net::HttpStringBody> {
public:
    using Verb = boost::beast::http::verb;
    using Response = Net::StringResponse;
    using Headers = std::map<std::string, std::string>;
    using Form = std::map<std::string, std::string>;

    // Each trailing comment gives the key the field corresponds to.
    struct RegistrationInfo {
        std::string backendAddress;             // "server"
        std::string emergencyUpdateURL;         // "emergencyUpdateURL"
        std::string emergencyUpdaterUpdateURL;  // "emergencyUpdaterUpdateURL"
        std::string timezone;                   // "timezone"
    };

    // One unit the agent core manages; UnitState.h maps these numeric states to the core's names.
    struct Unit {
        enum class State : std::uint32_t {
            stopped = 0,
            running = 1,
            ready = 2,
            stopping = 3,
            starting = 4,
            failed = 5,
            unknown = 6,
        };
        std::string name;
        // A default-built unit reads as unknown until a state is set.
        State state = State::unknown;
        bool external = false;
    };

    // Relayed requests; non-2xx answers come back as responses, transport
    // failures that the policy gave up on as Net::Error.
    Response SendRequest(Verb verb, const std::string& target, std::string body,
                         const Net::RetrySettings& retry = {});
    // An implementation that overrides this set hides the non-virtual overloads of the same name
    // unless it brings them back with a using-declaration.
    virtual Response SendRequest(Verb verb, const std::string& target, const Headers& headers, std::string body,
                                 const Net::RetrySettings& retry) = 0;
    // Unlike the plain string overload, this one and the raw-bytes one have no default retry
    // settings.
    Response SendRequest(Verb verb, const std::string& target, const Form& form, const Net::RetrySettings& retry);
    Response SendRequest(Verb verb, const std::string& target, const unsigned char* data, std::size_t size,
                         const Net::RetrySettings& retry);

    ~TulvonProxyInterface() override = default;

    // Requests the caller built itself, for either body kind.
    using Net::BasicHTTPSenderInterface<Net::HttpStringBody, Net::HttpStringBody>::Send;
    using Net::BasicHTTPSenderInterface<Net::HttpBufferBody, Net::HttpStringBody>::Send;

    virtual std::string GetAuthorizationToken(bool refresh) = 0;
    virtual bool VerifyAuthorizationToken(const std::string& token,
                                          const std::function<bool(const Role::RoleInfo&)>& accept) = 0;
    virtual std::string GetUpstreamToken(const std::string& scope) = 0;
    virtual std::string GetResourceId(bool force) = 0;
    virtual std::string GetAgentId() = 0;
    virtual std::string GetBackendAddress(bool fromRegistration) = 0;
    virtual std::uint16_t GetServicePort(bool reconnect) = 0;
    virtual bool IsReady() = 0;
    virtual std::vector<Unit> GetUnits() = 0;
    virtual RegistrationInfo GetRegistrationInfo() = 0;
    virtual ProxySettings GetProxySettings(bool refresh) = 0;
    virtual void NotifyReady(const std::string& host, std::uint16_t port) = 0;
    virtual bool RemoveCacheFile() = 0;
    // Pure virtual targets of the form and raw-bytes forwarding overloads above.
    virtual Response SendRequest(Verb verb, const std::string& target, const Headers& headers, const Form& form,
                                 const Net::RetrySettings& retry) = 0;
    virtual Response SendRequest(Verb verb, const std::string& target, const Headers& headers,
                                 const unsigned char* data, std::size_t size, const Net::RetrySettings& retry) = 0;
};

}  // namespace Zembrix::Kzp
