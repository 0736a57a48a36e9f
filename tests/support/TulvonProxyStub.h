/*
 * Implements every TulvonProxyInterface operation so that it throws std::logic_error naming the
 * operation. A fake derives from it and overrides only the operations its test should use. Any
 * other call then fails the test with a message that names it, and does not return a default
 * value.
 */
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "agentcore/TulvonProxyInterface.h"

namespace Zembrix::Kzp::Test {

// The agent-core link for fakes: every operation throws std::logic_error
// naming itself, so that a fake overrides just what its test expects to be
// used and any other use fails the test.
class TulvonProxyStub : public TulvonProxyInterface {
public:
    using TulvonProxyInterface::SendRequest;

    // The three SendRequest overrides cover string, form and raw-byte bodies. Each carries its own
    // label, so a failure shows which variant was called.
    Response SendRequest(Verb, const std::string&, const Headers&, std::string, const Net::RetrySettings&) override {
        NotUsed("SendRequest");
    }
    Response SendRequest(Verb, const std::string&, const Headers&, const Form&, const Net::RetrySettings&) override {
        NotUsed("SendRequest (form)");
    }
    Response SendRequest(Verb, const std::string&, const Headers&, const unsigned char*, std::size_t,
                         const Net::RetrySettings&) override {
        NotUsed("SendRequest (bytes)");
    }
    // Because NotUsed() is [[noreturn]], these bodies need no return statement, even for return
    // types that would be awkward to build.
    std::string GetAuthorizationToken(bool) override { NotUsed("GetAuthorizationToken"); }
    bool VerifyAuthorizationToken(const std::string&, const std::function<bool(const Role::RoleInfo&)>&) override {
        NotUsed("VerifyAuthorizationToken");
    }
    std::string GetUpstreamToken(const std::string&) override { NotUsed("GetUpstreamToken"); }
    std::string GetResourceId(bool) override { NotUsed("GetResourceId"); }
    std::string GetAgentId() override { NotUsed("GetAgentId"); }
    std::string GetBackendAddress(bool) override { NotUsed("GetBackendAddress"); }
    std::uint16_t GetServicePort(bool) override { NotUsed("GetServicePort"); }
    bool IsReady() override { NotUsed("IsReady"); }
    std::vector<Unit> GetUnits() override { NotUsed("GetUnits"); }
    RegistrationInfo GetRegistrationInfo() override { NotUsed("GetRegistrationInfo"); }
    ProxySettings GetProxySettings(bool) override { NotUsed("GetProxySettings"); }
    void NotifyReady(const std::string&, std::uint16_t) override { NotUsed("NotifyReady"); }
    bool RemoveCacheFile() override { NotUsed("RemoveCacheFile"); }

protected:
    // The protected SendImpl overloads fail the same way, so a fake can override either them or
    // SendRequest.
    Net::StringResponse SendImpl(Net::HttpRequest<Net::HttpStringBody>, const Net::SendRequestParams&) override {
        NotUsed("Send");
    }
    Net::StringResponse SendImpl(Net::HttpRequest<Net::HttpBufferBody>, const Net::SendRequestParams&) override {
        NotUsed("Send (bytes)");
    }

    // A call to GetAgentId, for example, throws "agent-core link: GetAgentId is not used here".
    [[noreturn]] static void NotUsed(const char* operation) {
        throw std::logic_error(std::string("agent-core link: ") + operation + " is not used here");
    }
};

}  // namespace Zembrix::Kzp::Test
