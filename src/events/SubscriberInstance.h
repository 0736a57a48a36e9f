#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context_strand.hpp>

#include "events/EventMachineInterface.h"

namespace Zembrix::Kzp::Em {

// One subscriber of the bus: its handler, its own FIFO of events and its own
// strand, so that it sees its events one at a time and in queue order while
// other subscribers run in parallel. Shared-owned by the machine's tables and
// by every execution scheduled on its strand.
//
// Lock order: queue lock, then diagnostic lock. The handler runs with neither
// held, so it may call back into the machine.
class SubscriberInstance {
public:
    using Handler = EventHandler;
    using KeyPredicate = std::function<bool(std::uint64_t)>;
    using QueueEntry = std::pair<std::uint64_t, std::shared_ptr<const EventBuffer>>;

    struct DiagnosticMark {
        std::chrono::system_clock::time_point startTime;
        std::thread::id threadId;
    };

    SubscriberInstance(Handler handler, const std::string& name,
                       std::unique_ptr<boost::asio::io_context::strand> strand);
    SubscriberInstance(const SubscriberInstance&) = delete;
    SubscriberInstance& operator=(const SubscriberInstance&) = delete;

    // True when the entry went into an empty queue: the caller must then
    // schedule Execute on Strand(). False for a stopped instance (dropped).
    bool PushEvent(QueueEntry&& entry);
    // Drains the queue through the handler. Runs only on Strand().
    void Execute();
    // Refuses further events and waits up to timeoutMs for the handler call
    // under way; true when none is under way at the end.
    bool Stop(std::uint32_t timeoutMs);
    // Refuses further events without waiting; Stop() then waits for the call
    // under way. Lets the machine settle a subscriber's end under its own lock.
    void RefuseEvents();
    bool IsStopped() const;
    void CleanQueue(const KeyPredicate& predicate);

    void GetStats(EventQueueStat* stat) const;
    std::unique_ptr<HangedModuleInfo> GetHangedModuleInfo(std::int64_t thresholdMs) const;

    const std::string& Name() const noexcept { return name_; }
    boost::asio::io_context::strand& Strand() noexcept { return *strand_; }

private:
    void RecordHandlerTime(std::int64_t ms);
    std::int64_t AverageHandlerTime() const;

    mutable std::mutex queueMutex_;
    mutable std::mutex diagnosticMutex_;
    std::condition_variable stopSignal_;
    bool executing_ = false;
    bool stopped_ = false;
    Handler handler_;
    // A deque, not a list: entries come and go in bursts, and a node
    // allocated on the posting thread and freed on a pool thread per event
    // costs more than the whole queue operation.
    std::deque<QueueEntry> queue_;
    const std::string name_;
    std::uint64_t queuedBytes_ = 0;
    std::deque<DiagnosticMark> diagnosticMarks_;
    // A ring of one slot: the mean is the last successful call's duration,
    // 10 ms before the first one.
    std::vector<std::int64_t> handlerTimes_{10};
    std::size_t handlerTimesPos_ = 0;
    std::unique_ptr<boost::asio::io_context::strand> strand_;
};

}  // namespace Zembrix::Kzp::Em
