/*
 * Routes event buffers to subscribers by a 64-bit key, the source type shifted left 16 bits ORed
 * with the event type, with wildcard keys for any source, any event or both. Subscriptions live in
 * two tables under tableMutex_: a map from key to a per-key subscriber map with its own mutex, and
 * an index from subscriber id to every key it holds. Post shares each buffer once and queues it on
 * every subscriber of the four keys it matches, running each subscriber's handler on its own
 * strand of a thread pool. Unsubscribing removes keys and stops a subscriber when its last key
 * goes; one that does not stop in time is parked in hangedTable_ for a retry.
 */
#include "events/EventMachine.h"

#include <exception>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>

#include "common/ThreadPool.h"
#include "events/EventSchema.h"
#include "events/SubscriberInstance.h"
#include "logger/Log.h"
#include "logger/ScopeTracer.h"

namespace Zembrix::Kzp::Em {
namespace {
// Log channel for every message of the event machine.
constexpr const char* kChannel = "EventMachine";

// The name lookups take the raw 16-bit value of the enum.
const char* SrcName(SrcType src) {
    return SrcTypeName(static_cast<std::uint16_t>(src));
}
const char* EvtName(EventType evt) {
    return EventTypeName(static_cast<std::uint16_t>(evt));
}

// The keys of a subscriber that an extension or unsubscription with the
// pair (src, evt) selects. A fully given pair selects its own key alone.
EventMachine::KeyPredicate KeysOf(SrcType src, EventType evt) {
    // The bits match GetHash: the source from bit 16 up, the event in the low 16 bits; for source
    // 3 and event 5 the exact key is 0x30005.
    const auto srcBits = static_cast<std::uint64_t>(src) << 16;
    const auto evtBits = static_cast<std::uint64_t>(evt);
    if (src == kAnySrc && evt == kAnyEvent) {
        return [](std::uint64_t) { return true; };
    }
    if (src == kAnySrc) {
        // Any source: only the low 16 bits are compared, so with event 5 both 0x30005 and 0x40005
        // are selected.
        return [evtBits](std::uint64_t key) { return (key & 0xFFFFu) == evtBits; };
    }
    if (evt == kAnyEvent) {
        // Any event: bits 16 to 31 are compared, which also selects the source's own any-event
        // key, so extending with it again replaces it.
        return [srcBits](std::uint64_t key) { return (key & 0xFFFF0000u) == srcBits; };
    }
    return [key = srcBits | evtBits](std::uint64_t candidate) { return candidate == key; };
}
}  // namespace

// The pool exists from construction; MakeInstanceLocked needs it for every new subscriber's
// strand.
EventMachine::EventMachine() : pool_(std::make_unique<ThreadPool>(PoolSize())) {}

EventMachine::~EventMachine() {
    // Handlers still under way finish before the tables they may call into go.
    pool_.reset();
}

// Two threads per hardware thread plus four: 8 reported threads give 20, and an unknown count,
// reported as 0, gives 4.
std::uint64_t EventMachine::PoolSize() noexcept {
    return static_cast<std::uint64_t>(std::thread::hardware_concurrency()) * 2 + 4;
}

// GetHash(3, 5) is 0x30005. Distinct pairs give distinct keys only while the event type fits in 16
// bits.
std::uint64_t EventMachine::GetHash(SrcType srcType, EventType eventType) noexcept {
    return (static_cast<std::uint64_t>(srcType) << 16) | static_cast<std::uint64_t>(eventType);
}

// Caller holds tableMutex_, so Finalize cannot move the pool out in between. Each subscriber gets
// its own strand on the pool's io_context, so its handler runs are serialized.
std::shared_ptr<SubscriberInstance> EventMachine::MakeInstanceLocked(EventHandler handler, const std::string& name) {
    if (!pool_) {
        KZP_LOG(kChannel, error) << name << " cannot subscribe: the event machine is finalized";
        return nullptr;
    }
    return std::make_shared<SubscriberInstance>(
        std::move(handler), name, std::make_unique<boost::asio::io_context::strand>(pool_->ioContext));
}

// Caller holds tableMutex_. A new key's map is filled before it is published, so it needs no map
// lock; an existing map is locked because Post walks it holding only that lock. Every stored key
// also gets an index record, which all lookups by id go through. Any standard exception is logged
// and gives false.
bool EventMachine::UpdateEventHandlerMap(std::uint64_t key, std::uint32_t id,
                                         const std::shared_ptr<SubscriberInstance>& instance) {
    try {
        const auto found = eventHandlerMap_.find(key);
        if (found == eventHandlerMap_.end()) {
            auto map = std::make_shared<SubscriberMap>();
            map->subscribers.emplace(id, instance);
            eventHandlerMap_.emplace(key, std::move(map));
        } else {
            std::lock_guard mapLock(found->second->mutex);
            found->second->subscribers.emplace(id, instance);
        }
        subscriptionIndex_.emplace(id, key);
        return true;
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, error) << e.what();
        return false;
    }
}

EventMachine::Removal EventMachine::RemoveKeys(std::uint32_t id, const KeyPredicate& predicate,
                                               SubscriberInstance* endIfLast) {
    // References leave after the locks, so a destructor never runs under one.
    std::vector<std::shared_ptr<SubscriberInstance>> dropped;
    // Index and maps change in one step under the table lock: an extension
    // running at the same time sees either all of the removal or none of it,
    // and never re-adds a key to a subscriber that this removal has ended.
    std::lock_guard lock(tableMutex_);
    return RemoveKeysLocked(id, predicate, endIfLast, dropped);
}

// Caller holds tableMutex_. keysLeft starts as the number of the id's index records; records whose
// key is selected and has a map are erased. Example: id 7 holding (3,5), (3,9) and (4,5), with any
// source and event 5 selected, ends with removed 2 and keysLeft 1.
EventMachine::Removal EventMachine::RemoveKeysLocked(std::uint32_t id, const KeyPredicate& predicate,
                                                     SubscriberInstance* endIfLast,
                                                     std::vector<std::shared_ptr<SubscriberInstance>>& dropped) {
    Removal result;
    auto [record, end] = subscriptionIndex_.equal_range(id);
    result.keysLeft = static_cast<std::uint32_t>(std::distance(record, end));
    std::vector<std::shared_ptr<SubscriberMap>> maps;
    while (record != end) {
        const auto map = eventHandlerMap_.find(record->second);
        if (predicate(record->second) && map != eventHandlerMap_.end()) {
            maps.push_back(map->second);
            record = subscriptionIndex_.erase(record);
        } else {
            ++record;
        }
    }
    // Subscriber entries go in a second pass, each under its own map lock so Post never walks a
    // map mid-change; the references move into dropped for the caller to release after the locks.
    for (const auto& map : maps) {
        std::lock_guard mapLock(map->mutex);
        const auto entry = map->subscribers.find(id);
        if (entry != map->subscribers.end()) {
            dropped.push_back(std::move(entry->second));
            map->subscribers.erase(entry);
            --result.keysLeft;
            ++result.removed;
        }
    }
    // Refusing events under the table lock is what Extend sees through IsStopped, so no key is
    // added back to a subscriber ended here.
    if (result.keysLeft == 0 && endIfLast != nullptr) {
        endIfLast->RefuseEvents();
    }
    return result;
}

// Caller holds tableMutex_. Every key of an id is stored with the same instance, so its first
// index record is enough to find it.
std::shared_ptr<SubscriberInstance> EventMachine::FindSubscriberLocked(std::uint32_t id) const {
    const auto record = subscriptionIndex_.find(id);
    if (record == subscriptionIndex_.end()) {
        return nullptr;
    }
    const auto map = eventHandlerMap_.find(record->second);
    if (map == eventHandlerMap_.end()) {
        return nullptr;
    }
    std::lock_guard mapLock(map->second->mutex);
    const auto entry = map->second->subscribers.find(id);
    return entry == map->second->subscribers.end() ? nullptr : entry->second;
}

// Subscribes to the single pair named in the header.
std::uint32_t EventMachine::Subscribe(const std::string& name, EventHandler handler, const EventHeader& header) {
    return Subscribe(name, std::move(handler), header.srcType, header.eventType);
}

// Returns the new id, or 0 when the machine is finalized or the key cannot be stored.
std::uint32_t EventMachine::Subscribe(const std::string& name, EventHandler handler, SrcType srcType,
                                      EventType eventType) {
    const std::uint64_t key = GetHash(srcType, eventType);
    std::lock_guard lock(tableMutex_);
    const auto instance = MakeInstanceLocked(std::move(handler), name);
    if (!instance) {
        return 0;
    }
    // Ids come from a counter advanced under the table lock, so concurrent subscriptions get
    // distinct ids.
    const std::uint32_t id = ++idCounter_;
    if (UpdateEventHandlerMap(key, id, instance)) {
        KZP_LOG(kChannel, debug) << name << " subscribed to SrcType: " << SrcName(srcType)
                                 << ", EventType: " << EvtName(eventType) << ", subscriberId: " << id
                                 << ", hashCell: " << key;
        return id;
    }
    KZP_LOG(kChannel, error) << name << " FAILED to subscribe to SrcType: " << SrcName(srcType)
                             << ", EventType: " << EvtName(eventType) << ", subscriberId: " << id
                             << ", hashCell: " << key;
    // The failed id is handed back, so the next subscription gets it again.
    --idCounter_;
    return 0;
}

std::uint32_t EventMachine::Subscribe(const std::string& name, EventHandler handler,
                                      const std::vector<EventHeader>& headers) {
    // Every header shares one instance and one id, so a single strand runs the subscriber's
    // handler for all its keys.
    std::lock_guard lock(tableMutex_);
    const auto instance = MakeInstanceLocked(std::move(handler), name);
    if (!instance) {
        return 0;
    }
    const std::uint32_t id = ++idCounter_;
    if (headers.empty()) {
        return 0;
    }
    std::size_t failures = 0;
    for (const EventHeader& header : headers) {
        const std::uint64_t key = GetHash(header.srcType, header.eventType);
        if (UpdateEventHandlerMap(key, id, instance)) {
            KZP_LOG(kChannel, debug) << name << " subscribed to SrcType: " << SrcName(header.srcType)
                                     << ", EventType: " << EvtName(header.eventType) << ", hashCell: " << key
                                     << ", subscriberId: " << id;
        } else {
            KZP_LOG(kChannel, error) << name << " FAILED to subscribe to SrcType: " << SrcName(header.srcType)
                                     << ", EventType: " << EvtName(header.eventType) << ", hashCell: " << key
                                     << ", subscriberId: " << id;
            ++failures;
        }
    }
    // A partial success still returns the id; 0 comes only when every header failed.
    return failures == headers.size() ? 0 : id;
}

// Adds one key to an existing subscriber. Returns kNoSuchSubscriber when the subscriber was ended,
// kDone when the key is stored and kNoKeyAdded otherwise.
std::int32_t EventMachine::Extend(std::uint32_t id, const std::shared_ptr<SubscriberInstance>& instance,
                                  SrcType srcType, EventType eventType) {
    const std::uint64_t key = GetHash(srcType, eventType);
    // Declared before the lock: the references leave after it.
    std::vector<std::shared_ptr<SubscriberInstance>> dropped;
    // The covered keys go and the wider key comes under one hold of the
    // lock: a subscriber whose every key is covered would otherwise have no
    // key for a moment, and an unsubscription then would report it missing
    // and see it come back.
    std::lock_guard lock(tableMutex_);
    // An unsubscription that took the last key refused events under this
    // lock; adding a key now would bring back a subscriber it reported gone.
    if (instance->IsStopped()) {
        return kNoSuchSubscriber;
    }
    // A wildcard pair first removes the keys it covers: extending with any source and event 5
    // drops (3,5) and (4,5). Kept, they would make Post queue one event twice for this subscriber,
    // once per matching key.
    if (srcType == kAnySrc || eventType == kAnyEvent) {
        // The wider key replaces the narrower keys it covers.
        const Removal removal = RemoveKeysLocked(id, KeysOf(srcType, eventType), nullptr, dropped);
        if (removal.removed > 0) {
            KZP_LOG(kChannel, debug) << instance->Name() << ", subscriberId: " << id
                                     << ", extended subscription with SrcType: " << SrcName(srcType)
                                     << ", EventType: " << EvtName(eventType) << ", hashCell: " << key << ", "
                                     << removal.removed << " erased from event map ";
        }
    }
    if (UpdateEventHandlerMap(key, id, instance)) {
        KZP_LOG(kChannel, debug) << instance->Name() << ", subscriberId: " << id
                                 << ", extended subscription with SrcType: " << SrcName(srcType)
                                 << ", EventType: " << EvtName(eventType) << ", hashCell: " << key;
        return kDone;
    }
    KZP_LOG(kChannel, error) << instance->Name() << ", subscriberId: " << id
                             << ", FAILED to extend subscription with SrcType: " << SrcName(srcType)
                             << ", EventType: " << EvtName(eventType) << ", hashCell: " << key;
    return kNoKeyAdded;
}

// The instance is found and the lock dropped before Extend retakes it; an unsubscription in
// between is caught by Extend's IsStopped check.
std::int32_t EventMachine::ExtendSubscription(std::uint32_t id, SrcType srcType, EventType eventType) {
    std::shared_ptr<SubscriberInstance> instance;
    {
        std::lock_guard lock(tableMutex_);
        instance = FindSubscriberLocked(id);
    }
    if (!instance) {
        return kNoSuchSubscriber;
    }
    return Extend(id, instance, srcType, eventType);
}

// Each header is extended under its own hold of the lock. Keys added before a kNoSuchSubscriber
// stay; the result is kDone when at least one key was added.
std::int32_t EventMachine::ExtendSubscription(std::uint32_t id, const std::vector<EventHeader>& headers) {
    std::shared_ptr<SubscriberInstance> instance;
    {
        std::lock_guard lock(tableMutex_);
        instance = FindSubscriberLocked(id);
    }
    if (!instance) {
        return kNoSuchSubscriber;
    }
    if (headers.empty()) {
        return kNoKeyAdded;
    }
    std::size_t failures = 0;
    for (const EventHeader& header : headers) {
        const std::int32_t result = Extend(id, instance, header.srcType, header.eventType);
        if (result == kNoSuchSubscriber) {
            return kNoSuchSubscriber;
        }
        if (result != kDone) {
            ++failures;
        }
    }
    return failures == headers.size() ? kNoKeyAdded : kDone;
}

// Removes the keys the pair selects and stops the subscriber once none is left. The first block
// only finds the instance: in the exact key's map or, for a wildcard pair, through the id's first
// index record; an id found in neither is looked for in hangedTable_.
std::int32_t EventMachine::UnsubscribeHelper(std::uint32_t id, SrcType srcType, EventType eventType,
                                             std::uint32_t timeoutMs) {
    const std::uint64_t key = GetHash(srcType, eventType);
    KZP_LOG(kChannel, debug) << "SrcType: " << SrcName(srcType) << ", EventType: " << EvtName(eventType)
                             << ", hashCell: " << key;

    std::shared_ptr<SubscriberInstance> instance;
    std::shared_ptr<SubscriberInstance> hanged;
    {
        std::lock_guard lock(tableMutex_);
        if (srcType != kAnySrc && eventType != kAnyEvent) {
            const auto map = eventHandlerMap_.find(key);
            // For an exact pair, a key with no map ends here, without looking at hanged
            // subscribers.
            if (map == eventHandlerMap_.end()) {
                return kNoSuchSubscriber;
            }
            std::lock_guard mapLock(map->second->mutex);
            const auto entry = map->second->subscribers.find(id);
            if (entry != map->second->subscribers.end()) {
                instance = entry->second;
            }
        } else {
            const auto record = subscriptionIndex_.find(id);
            if (record != subscriptionIndex_.end()) {
                const auto map = eventHandlerMap_.find(record->second);
                if (map == eventHandlerMap_.end()) {
                    return kNoSuchSubscriber;
                }
                std::lock_guard mapLock(map->second->mutex);
                const auto entry = map->second->subscribers.find(id);
                if (entry == map->second->subscribers.end()) {
                    return kNoSuchSubscriber;
                }
                instance = entry->second;
            }
        }
        if (!instance) {
            // An id with no instance in the maps can only be a hanged subscriber left by an
            // earlier call.
            const auto entry = hangedTable_.find(HangedHandlerInfo{id, 0});
            if (entry == hangedTable_.end()) {
                return kNoSuchSubscriber;
            }
            hanged = entry->second;
        }
    }

    // A hanged subscriber has no keys left; only its stop is retried, and it leaves hangedTable_
    // once Stop succeeds within timeoutMs.
    if (hanged) {
        if (!hanged->Stop(timeoutMs)) {
            return kHandlerStillRunning;
        }
        std::lock_guard lock(tableMutex_);
        hangedTable_.erase(HangedHandlerInfo{id, 0});
        return kDone;
    }

    // The same key selection goes to RemoveKeys and to the instance's queue cleaning; RemoveKeys
    // also ends the instance when it took the last key.
    const KeyPredicate selected = KeysOf(srcType, eventType);
    const std::uint32_t keysLeft = RemoveKeys(id, selected, instance.get()).keysLeft;
    instance->CleanQueue(selected);
    KZP_LOG(kChannel, debug) << instance->Name() << " subscriberId: " << id << ", SrcType: " << SrcName(srcType)
                             << ", EventType: " << EvtName(eventType) << ", hashCell: " << key
                             << ", strong refs in event map: " << keysLeft;
    // Keys remain, so the subscriber stays active for them and is not stopped.
    if (keysLeft > 0) {
        return kDone;
    }
    // Stop gets timeoutMs; true means the subscriber is fully gone.
    if (instance->Stop(timeoutMs)) {
        KZP_LOG(kChannel, debug) << instance->Name() << " subscriberId: " << id << ", SrcType: " << SrcName(srcType)
                                 << ", EventType: " << EvtName(eventType) << ", hashCell: " << key << ", DELETED";
        return kDone;
    }
    KZP_LOG(kChannel, debug) << instance->Name() << " subscriberId: " << id << ", SrcType: " << SrcName(srcType)
                             << ", EventType: " << EvtName(eventType) << ", hashCell: " << key << ", HANGED";
    // The subscriber is kept with the key of this call, so a later Unsubscribe of the same id
    // retries the stop through the hanged branch above.
    std::lock_guard lock(tableMutex_);
    hangedTable_.emplace(HangedHandlerInfo{id, key}, instance);
    return kHandlerStillRunning;
}

// Both wildcards select every key the subscriber holds.
std::int32_t EventMachine::Unsubscribe(std::uint32_t id, std::uint32_t timeoutMs) {
    return Unsubscribe(id, kAnySrc, kAnyEvent, timeoutMs);
}

std::int32_t EventMachine::Unsubscribe(std::uint32_t id, SrcType srcType, EventType eventType,
                                       std::uint32_t timeoutMs) {
    const std::int32_t result = UnsubscribeHelper(id, srcType, eventType, timeoutMs);
    // kHandlerStillRunning is not logged as a failure: the subscriber has already left every map.
    if (result == kDone) {
        KZP_LOG(kChannel, debug) << id << " unsubscribed from SrcType: " << SrcName(srcType)
                                 << ", EventType: " << EvtName(eventType);
    } else if (result != kHandlerStillRunning) {
        KZP_LOG(kChannel, error) << id << " failed to unsubscribe from SrcType: " << SrcName(srcType)
                                 << ", EventType: " << EvtName(eventType);
    }
    return result;
}

std::int32_t EventMachine::Unsubscribe(std::uint32_t id, const std::vector<EventHeader>& headers,
                                       std::uint32_t timeoutMs) {
    // Stops at the first pair that does not end in kDone, kHandlerStillRunning included; pairs
    // before it stay unsubscribed.
    for (const EventHeader& header : headers) {
        const std::int32_t result = UnsubscribeHelper(id, header.srcType, header.eventType, timeoutMs);
        if (result != kDone) {
            KZP_LOG(kChannel, error) << id << " failed to unsubscribe from SrcType: " << SrcName(header.srcType)
                                     << ", EventType: " << EvtName(header.eventType);
            return result;
        }
        KZP_LOG(kChannel, debug) << id << " unsubscribed from SrcType: " << SrcName(header.srcType)
                                 << ", EventType: " << EvtName(header.eventType);
    }
    return kDone;
}

// Fans one event out to every subscriber of its keys; the call returns once the pushes are queued,
// before any handler runs.
void EventMachine::Post(EventBuffer&& event) {
    // Reading the root of a missing or truncated buffer would leave it.
    if (event.data() == nullptr || event.size() < kMinEventBufferSize) {
        KZP_LOG(kChannel, error) << "Dropped an event buffer of " << event.size() << " bytes";
        return;
    }
    // For source 3 and event 5 the keys tried are 0x30005, source 3 with any event, any source
    // with event 5, and both wildcards.
    const EventKeys fields = ReadEventKeys(event.data());
    const auto src = static_cast<SrcType>(fields.srcType);
    const auto evt = static_cast<EventType>(fields.eventType);
    const std::uint64_t keys[] = {GetHash(src, evt), GetHash(src, kAnyEvent), GetHash(kAnySrc, evt),
                                  GetHash(kAnySrc, kAnyEvent)};
    // One read-only copy serves every queue.
    const auto shared = std::make_shared<const EventBuffer>(std::move(event));

    for (const std::uint64_t key : keys) {
        std::shared_ptr<SubscriberMap> map;
        {
            // The table lock is held only to fetch the key's map; the shared pointer keeps the map
            // valid while it is walked under its own lock, so subscribing and unsubscribing are
            // not blocked for the whole fan-out.
            std::lock_guard lock(tableMutex_);
            const auto found = eventHandlerMap_.find(key);
            if (found == eventHandlerMap_.end()) {
                continue;
            }
            map = found->second;
        }
        std::lock_guard mapLock(map->mutex);
        for (const auto& [id, instance] : map->subscribers) {
            // Each push carries the key it matched. Execute is posted only when PushEvent returns
            // true, and the lambda's copy of the instance keeps it alive until the strand runs it.
            if (instance->PushEvent({key, shared})) {
                boost::asio::post(instance->Strand(), [instance = instance] { instance->Execute(); });
            }
        }
    }
}

// Caller holds tableMutex_. upper_bound jumps to the next id, so each subscriber is visited once,
// through its first key's map; hanged subscribers have no index record and are skipped.
template <typename Visit>
void EventMachine::ForEachSubscribedLocked(Visit&& visit) const {
    for (auto record = subscriptionIndex_.begin(); record != subscriptionIndex_.end();
         record = subscriptionIndex_.upper_bound(record->first)) {
        const auto map = eventHandlerMap_.find(record->second);
        if (map == eventHandlerMap_.end()) {
            continue;
        }
        std::lock_guard mapLock(map->second->mutex);
        const auto entry = map->second->subscribers.find(record->first);
        if (entry != map->second->subscribers.end()) {
            visit(*entry->second);
        }
    }
}

// One entry for each subscriber that still holds a key.
std::vector<EventQueueStat> EventMachine::GetEventQueuesStats() const {
    std::vector<EventQueueStat> stats;
    std::lock_guard lock(tableMutex_);
    ForEachSubscribedLocked([&](const SubscriberInstance& instance) {
        EventQueueStat stat;
        instance.GetStats(&stat);
        stats.push_back(std::move(stat));
    });
    return stats;
}

// Lists the subscribers holding a key for which GetHangedModuleInfo returns information at
// thresholdMs.
std::vector<std::unique_ptr<HangedModuleInfo>> EventMachine::GetHangingModules(std::int64_t thresholdMs) const {
    std::vector<std::unique_ptr<HangedModuleInfo>> hanging;
    std::lock_guard lock(tableMutex_);
    ForEachSubscribedLocked([&](const SubscriberInstance& instance) {
        if (auto info = instance.GetHangedModuleInfo(thresholdMs)) {
            hanging.push_back(std::move(info));
        }
    });
    return hanging;
}

// Throws std::logic_error, leaving the pool in place, while any subscription remains. Moving the
// pool out under the lock makes every later subscription fail in MakeInstanceLocked. The
// dispatcher is not used.
void EventMachine::Finalize(const ModuleDispatcher&) {
    ScopeTracer tracer(debug, "Finalize()", kChannel);
    std::unique_ptr<ThreadPool> pool;
    {
        std::lock_guard lock(tableMutex_);
        if (!subscriptionIndex_.empty()) {
            throw std::logic_error("Subscribers still exists in Finalize");
        }
        pool = std::move(pool_);
    }
    // Joins the workers outside the lock: a hanged handler may still call in.
    pool.reset();
}

// Returns a new heap-allocated event machine through its Module base; the caller receives the only
// pointer to it.
Module* CreateEventMachine() {
    ScopeTracer tracer(debug, "CreateEventMachine()", kChannel);
    return new EventMachine();
}

}  // namespace Zembrix::Kzp::Em
