#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "events/EventMachineInterface.h"
#include "modules/Module.h"

namespace Zembrix::Kzp {
class ThreadPool;
}

namespace Zembrix::Kzp::Em {

class SubscriberInstance;

// The agent's publish/subscribe bus of flatbuffers events.
//
// Lock order: table lock, then a key's map lock, then the subscriber's own
// locks. Extension and unsubscription stop and clean subscribers with no lock
// of the machine held, and no handler ever runs under one, so a handler may
// post, subscribe, unsubscribe and query diagnostics.
class EventMachine : public Module, public EventMachineInterface, public EventMachineDiagnosticInterface {
public:
    using KeyPredicate = std::function<bool(std::uint64_t)>;

    EventMachine();
    ~EventMachine() override;

    std::uint32_t Subscribe(const std::string& name, EventHandler handler, const EventHeader& header) override;
    std::uint32_t Subscribe(const std::string& name, EventHandler handler, SrcType srcType,
                            EventType eventType) override;
    std::uint32_t Subscribe(const std::string& name, EventHandler handler,
                            const std::vector<EventHeader>& headers) override;

    std::int32_t ExtendSubscription(std::uint32_t id, SrcType srcType, EventType eventType) override;
    std::int32_t ExtendSubscription(std::uint32_t id, const std::vector<EventHeader>& headers) override;

    std::int32_t Unsubscribe(std::uint32_t id, std::uint32_t timeoutMs) override;
    std::int32_t Unsubscribe(std::uint32_t id, SrcType srcType, EventType eventType,
                             std::uint32_t timeoutMs) override;
    std::int32_t Unsubscribe(std::uint32_t id, const std::vector<EventHeader>& headers,
                             std::uint32_t timeoutMs) override;

    void Post(EventBuffer&& event) override;

    std::vector<EventQueueStat> GetEventQueuesStats() const override;
    std::vector<std::unique_ptr<HangedModuleInfo>> GetHangingModules(std::int64_t thresholdMs) const override;

    // Refuses (std::logic_error) while any subscriber is subscribed; then
    // stops the pool, waiting for every handler call under way.
    void Finalize(const ModuleDispatcher& dispatcher) override;

    static std::uint64_t GetHash(SrcType srcType, EventType eventType) noexcept;
    // hardware threads * 2 + 4
    static std::uint64_t PoolSize() noexcept;

private:
    struct SubscriberMap {
        std::map<std::uint32_t, std::shared_ptr<SubscriberInstance>> subscribers;
        std::mutex mutex;
    };

    struct HangedHandlerInfo {
        std::uint32_t subscriberId;
        std::uint64_t key;
        bool operator<(const HangedHandlerInfo& other) const noexcept { return subscriberId < other.subscriberId; }
    };

    // Keys are packed (src << 16 | evt) and spread well enough as they are.
    struct KeyHash {
        std::size_t operator()(std::uint64_t key) const noexcept { return static_cast<std::size_t>(key); }
    };

    struct Removal {
        std::uint32_t keysLeft = 0;
        std::uint32_t removed = 0;
    };

    // Caller holds the table lock.
    bool UpdateEventHandlerMap(std::uint64_t key, std::uint32_t id, const std::shared_ptr<SubscriberInstance>& instance);
    // Removes the id's selected keys. When none is left and `endIfLast` is
    // given, that subscriber refuses events from then on, so that no
    // extension can add a key to it afterwards.
    Removal RemoveKeys(std::uint32_t id, const KeyPredicate& predicate, SubscriberInstance* endIfLast);
    // The same with the table lock held by the caller, who lets go of
    // `dropped` only after releasing it.
    Removal RemoveKeysLocked(std::uint32_t id, const KeyPredicate& predicate, SubscriberInstance* endIfLast,
                             std::vector<std::shared_ptr<SubscriberInstance>>& dropped);
    std::int32_t UnsubscribeHelper(std::uint32_t id, SrcType srcType, EventType eventType, std::uint32_t timeoutMs);
    // Caller holds the table lock: the instance of the id's earliest key.
    std::shared_ptr<SubscriberInstance> FindSubscriberLocked(std::uint32_t id) const;
    // Null once Finalize has stopped the pool.
    std::shared_ptr<SubscriberInstance> MakeInstanceLocked(EventHandler handler, const std::string& name);
    // Steps of ExtendSubscription after the subscriber was found.
    std::int32_t Extend(std::uint32_t id, const std::shared_ptr<SubscriberInstance>& instance, SrcType srcType,
                        EventType eventType);
    template <typename Visit>
    void ForEachSubscribedLocked(Visit&& visit) const;

    std::unordered_map<std::uint64_t, std::shared_ptr<SubscriberMap>, KeyHash> eventHandlerMap_;
    std::multimap<std::uint32_t, std::uint64_t> subscriptionIndex_;
    std::multimap<HangedHandlerInfo, std::shared_ptr<SubscriberInstance>> hangedTable_;
    std::uint32_t idCounter_ = 0;
    std::unique_ptr<ThreadPool> pool_;
    mutable std::mutex tableMutex_;
};

// The module factory; the caller owns the result.
Module* CreateEventMachine();

}  // namespace Zembrix::Kzp::Em
