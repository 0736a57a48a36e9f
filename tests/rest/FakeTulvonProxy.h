#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "TulvonProxyStub.h"
#include "modules/Module.h"

namespace Zembrix::Kzp::Test {

// The agent-core link as the controller uses it: readiness, token
// verification from a table of tokens and their role claims, and the
// readiness report of the listener. Everything else is refused.
class FakeTulvonProxy : public Module, public TulvonProxyStub {
public:
    std::atomic<bool> ready{true};

    void SetClaims(const std::string& token, std::vector<Role::RoleInfo> claims) {
        std::lock_guard lock(mutex_);
        claims_[token] = std::move(claims);
    }
    std::vector<std::string> VerifiedTokens() const {
        std::lock_guard lock(mutex_);
        return verified_;
    }
    std::vector<std::pair<std::string, std::uint16_t>> Notified() const {
        std::lock_guard lock(mutex_);
        return notified_;
    }

    // Like the agent core: an unknown or empty token is refused; a known one
    // passes when one of its claims passes the route's callback.
    bool VerifyAuthorizationToken(const std::string& token,
                                  const std::function<bool(const Role::RoleInfo&)>& accept) override;
    bool IsReady() override { return ready.load(); }
    void NotifyReady(const std::string& host, std::uint16_t port) override;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<Role::RoleInfo>> claims_;
    std::vector<std::string> verified_;
    std::vector<std::pair<std::string, std::uint16_t>> notified_;
};

Module* CreateFakeTulvonProxy();

}  // namespace Zembrix::Kzp::Test
