#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "events/EventBuffer.h"

// The routing enumerations of the event schema, declared here without the
// whole generated schema so that users of the bus need not compile it.
namespace Zembrix::Kzp::Event {
enum SrcType : std::uint16_t;
enum EventType : std::uint16_t;
}  // namespace Zembrix::Kzp::Event

namespace Zembrix::Kzp::Em {

using SrcType = Event::SrcType;
using EventType = Event::EventType;

// 0 in either half of a subscription key matches every value of that half.
inline constexpr SrcType kAnySrc = static_cast<SrcType>(0);
inline constexpr EventType kAnyEvent = static_cast<EventType>(0);

struct EventHeader {
    SrcType srcType;
    EventType eventType;
};

using EventHandler = std::function<void(std::shared_ptr<const EventBuffer>)>;

// Result codes of ExtendSubscription and Unsubscribe.
inline constexpr std::int32_t kDone = 0;
inline constexpr std::int32_t kNoSuchSubscriber = 1;
inline constexpr std::int32_t kHandlerStillRunning = 2;
inline constexpr std::int32_t kNoKeyAdded = 3;

struct EventQueueStat {
    std::string name;
    std::uint64_t queuedEvents = 0;
    std::uint64_t queuedBytes = 0;
    std::int64_t averageHandlerTimeMs = 0;
};

struct HangedModuleInfo {
    std::string name;
    std::thread::id threadId;
};

// The in-process event bus. Subscriber ids start at 1; 0 means failure.
// Time-outs bound how long an unsubscription waits for a handler call under
// way; they never interrupt the handler.
class EventMachineInterface {
public:
    virtual ~EventMachineInterface() = default;

    virtual std::uint32_t Subscribe(const std::string& name, EventHandler handler, const EventHeader& header) = 0;
    virtual std::uint32_t Subscribe(const std::string& name, EventHandler handler, SrcType srcType,
                                    EventType eventType) = 0;
    virtual std::uint32_t Subscribe(const std::string& name, EventHandler handler,
                                    const std::vector<EventHeader>& headers) = 0;

    virtual std::int32_t ExtendSubscription(std::uint32_t id, SrcType srcType, EventType eventType) = 0;
    virtual std::int32_t ExtendSubscription(std::uint32_t id, const std::vector<EventHeader>& headers) = 0;

    virtual std::int32_t Unsubscribe(std::uint32_t id, std::uint32_t timeoutMs) = 0;
    virtual std::int32_t Unsubscribe(std::uint32_t id, SrcType srcType, EventType eventType,
                                     std::uint32_t timeoutMs) = 0;
    virtual std::int32_t Unsubscribe(std::uint32_t id, const std::vector<EventHeader>& headers,
                                     std::uint32_t timeoutMs) = 0;

    // Queues the event for every matching subscriber and returns at once.
    // The event must have passed VerifyEvent.
    virtual void Post(EventBuffer&& event) = 0;
};

class EventMachineDiagnosticInterface {
public:
    virtual ~EventMachineDiagnosticInterface() = default;

    virtual std::vector<EventQueueStat> GetEventQueuesStats() const = 0;
    // Subscribers whose current handler call has run at least thresholdMs.
    virtual std::vector<std::unique_ptr<HangedModuleInfo>> GetHangingModules(std::int64_t thresholdMs) const = 0;
};

}  // namespace Zembrix::Kzp::Em
