#include "FakeTulvonProxy.h"

#include <stdexcept>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace Zembrix::Kzp::Test {

namespace {
[[noreturn]] void NotUsed() {
    throw std::logic_error("not used by the controller");
}
}  // namespace

bool FakeTulvonProxy::VerifyAuthorizationToken(const std::string& token,
                                               const std::function<bool(const Role::RoleInfo&)>& accept) {
    std::vector<Role::RoleInfo> claims;
    {
        std::lock_guard lock(mutex_);
        verified_.push_back(token);
        const auto entry = claims_.find(token);
        if (token.empty() || entry == claims_.end()) {
            return false;
        }
        claims = entry->second;
    }
    for (const auto& claim : claims) {
        if (accept(claim)) {
            return true;
        }
    }
    return false;
}

void FakeTulvonProxy::NotifyReady(const std::string& host, std::uint16_t port) {
    std::lock_guard lock(mutex_);
    notified_.emplace_back(host, port);
}

FakeTulvonProxy::Response FakeTulvonProxy::SendRequest(Verb, const std::string&, const Headers&, std::string,
                                                       const Net::RetrySettings&) {
    NotUsed();
}
FakeTulvonProxy::Response FakeTulvonProxy::SendRequest(Verb, const std::string&, const Headers&, const Form&,
                                                       const Net::RetrySettings&) {
    NotUsed();
}
FakeTulvonProxy::Response FakeTulvonProxy::SendRequest(Verb, const std::string&, const Headers&,
                                                       const unsigned char*, std::size_t,
                                                       const Net::RetrySettings&) {
    NotUsed();
}
std::string FakeTulvonProxy::GetAuthorizationToken(bool) { NotUsed(); }
std::string FakeTulvonProxy::GetUpstreamToken(const std::string&) { NotUsed(); }
std::string FakeTulvonProxy::GetResourceId(bool) { NotUsed(); }
std::string FakeTulvonProxy::GetAgentId() { NotUsed(); }
std::string FakeTulvonProxy::GetBackendAddress(bool) { NotUsed(); }
std::uint16_t FakeTulvonProxy::GetServicePort(bool) { NotUsed(); }
std::vector<FakeTulvonProxy::Unit> FakeTulvonProxy::GetUnits() { NotUsed(); }
FakeTulvonProxy::RegistrationInfo FakeTulvonProxy::GetRegistrationInfo() { NotUsed(); }
ProxySettings FakeTulvonProxy::GetProxySettings(bool) { NotUsed(); }
bool FakeTulvonProxy::RemoveCacheFile() { NotUsed(); }
Net::StringResponse FakeTulvonProxy::SendImpl(Net::HttpRequest<Net::HttpStringBody>, const Net::SendRequestParams&) {
    NotUsed();
}
Net::StringResponse FakeTulvonProxy::SendImpl(Net::HttpRequest<Net::HttpBufferBody>, const Net::SendRequestParams&) {
    NotUsed();
}

Module* CreateFakeTulvonProxy() {
    return new FakeTulvonProxy();
}

}  // namespace Zembrix::Kzp::Test
