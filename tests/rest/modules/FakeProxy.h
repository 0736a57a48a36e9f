/*
 * A module registered as "TulvonProxy" that accepts every token, always reports ready, records
 * each NotifyReady host and port, and counts RemoveCacheFile calls, running an optional
 * test-supplied action for each. One mutex guards these, and a condition variable lets a test wait
 * for removals made on the module's background threads.
 */
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "TulvonProxyStub.h"
#include "modules/Module.h"
#include "modules/RegisterModule.h"

namespace Zembrix::Kzp::Test {

// Stands in for the agent-core link: records what the modules ask of it.
class FakeProxy : public Module, public TulvonProxyStub {
public:
    bool VerifyAuthorizationToken(const std::string&, const std::function<bool(const Role::RoleInfo&)>&) override {
        return true;
    }
    bool IsReady() override { return true; }

    void NotifyReady(const std::string& host, std::uint16_t port) override {
        std::lock_guard lock(mutex_);
        notified.emplace_back(host, port);
    }

    bool RemoveCacheFile() override {
        // The action is copied under the lock and run without it, so it may call Removals or
        // AwaitRemovals without deadlocking the non-recursive mutex.
        std::function<bool()> action;
        {
            std::lock_guard lock(mutex_);
            action = onRemoveCacheFile;
        }
        // Counted once it has returned or thrown.
        struct Count {
            FakeProxy& proxy;
            // The count rises under the lock, and waiters are woken only after it is released.
            ~Count() {
                {
                    std::lock_guard lock(proxy.mutex_);
                    ++proxy.removals_;
                }
                proxy.changed_.notify_all();
            }
        } count{*this};
        return action ? action() : true;
    }

    // Real-time wait for background threads of the module under test.
    bool AwaitRemovals(int count, std::chrono::seconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        // Returns false if the count is not reached within the timeout.
        return changed_.wait_for(lock, timeout, [&] { return removals_ >= count; });
    }
    int Removals() {
        std::lock_guard lock(mutex_);
        return removals_;
    }

    // NotifyReady appends here under mutex_; tests read the vector directly.
    std::vector<std::pair<std::string, std::uint16_t>> notified;
    std::function<bool()> onRemoveCacheFile;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int removals_ = 0;
};

inline Module* NewFakeProxy() { return new FakeProxy(); }

// The dynamic_cast on a reference throws std::bad_cast if the module created under that name is
// not a FakeProxy.
inline FakeProxy& AddFakeProxy() {
    return dynamic_cast<FakeProxy&>(
        *RegisterModule<>("TulvonProxy").Implements<TulvonProxyInterface>().CreateFromFunc<&NewFakeProxy>());
}

}  // namespace Zembrix::Kzp::Test
