/*
 * Stands in for the agent-core link, verifying tokens from a table of per-token role claims and
 * recording each verified token and each readiness report under one mutex.
 */
#include "FakeTulvonProxy.h"

namespace Zembrix::Kzp::Test {

bool FakeTulvonProxy::VerifyAuthorizationToken(const std::string& token,
                                               const std::function<bool(const Role::RoleInfo&)>& accept) {
    std::vector<Role::RoleInfo> claims;
    {
        std::lock_guard lock(mutex_);
        // The token is recorded before any refusal, so empty and unknown tokens also appear in
        // VerifiedTokens, which RequestRoad checks.
        verified_.push_back(token);
        const auto entry = claims_.find(token);
        if (token.empty() || entry == claims_.end()) {
            return false;
        }
        // The claims are copied out so that the route's callback runs without holding the lock.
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

Module* CreateFakeTulvonProxy() {
    return new FakeTulvonProxy();
}

}  // namespace Zembrix::Kzp::Test
