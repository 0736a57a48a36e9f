/*
 * Exercises the event machine, which delivers posted event buffers to subscribers by (source,
 * event type) keys, where 0 acts as a wildcard, and runs each subscriber's handler on a thread
 * pool. Each test subscribes recorders or gates, posts events built by MakeEvent and then checks
 * deliveries, queue statistics and captured debug or error log lines. Settle posts a mark event
 * behind the tested ones, so a test can count deliveries without sleeping. The clock tests install
 * a manual virtual wait clock, so time-outs and handler durations move only when the test advances
 * time. The race test pairs an extension with an unsubscription thousands of times and then
 * requires Finalize to succeed.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "EventTestSupport.h"
#include "LogCapture.h"
#include "VirtualWaitClock.h"
#include "events/EventMachine.h"
#include "logger/Logger.h"
#include "modules/ModuleDispatcher.h"
#include "modules/ModuleManager.h"

namespace Zembrix::Kzp::Test {
namespace {

using namespace std::chrono_literals;
using Em::EventHeader;
using Em::EventMachine;

// An event that every subscriber of these tests also holds a key for: once
// it has arrived, everything posted before it to that subscriber has been
// handled, so a test can tell "not delivered" without waiting out a time.
constexpr int kMarkSrc = 24;
// Mark stamps count up from here, above the small stamps the tests post, so a mark never collides
// with a stamp a test counts.
constexpr int kMarkEvt = 66;
constexpr std::uint64_t kMarkStamp = 0xFFFF'FFFF;
// Tests put this key in a subscriber's header list so that Settle can reach that subscriber.
const EventHeader kMarkKey{Src(kMarkSrc), Evt(kMarkEvt)};

// Fixture owning one machine and the helpers that tests share.
class EventMachineTest : public ::testing::Test {
protected:
    // Joins the pool: a test whose handlers use its locals calls this before
    // they go, since a handler may still be leaving after its last signal.
    void StopMachine() { machine_.reset(); }

    // Recorders and gates that outlive the machine, so that a delivery still
    // on its way when a test ends finds them alive.
    Recorder& NewRecorder() { return recorders_.emplace_back(); }
    Gate& NewGate() { return gates_.emplace_back(); }

    // Builds a buffer with MakeEvent and hands it straight to the machine; there is no wait for
    // delivery.
    void Post(int src, int evt, std::uint64_t stamp) { machine_->Post(MakeEvent(src, evt, stamp)); }

    // Posts a new mark and waits until `recorder`'s subscriber has seen it.
    void Settle(Recorder& recorder) {
        // Each call uses a fresh stamp, so AwaitStamp cannot be satisfied by the mark of an
        // earlier Settle.
        const std::uint64_t mark = nextMark_++;
        machine_->Post(MakeEvent(kMarkSrc, kMarkEvt, mark));
        // A failed ASSERT here returns only from Settle; the calling test keeps running and its
        // next expectations report the miss.
        ASSERT_TRUE(recorder.AwaitStamp(mark));
    }

    // Counting by stamp shows duplicate delivery: an event queued under two matching keys counts
    // 2.
    static std::size_t Delivered(const Recorder& recorder, std::uint64_t stamp) { return recorder.CountOf(stamp); }

    // Names come back in the order that GetEventQueuesStats gives, one per live subscriber, so two
    // subscribers under one name appear twice.
    std::vector<std::string> StatNames() const {
        std::vector<std::string> names;
        for (const auto& stat : machine_->GetEventQueuesStats()) {
            names.push_back(stat.name);
        }
        return names;
    }

    LogCapture log_;
    // std::list keeps references from NewRecorder and NewGate valid while later ones are added.
    std::list<Recorder> recorders_;
    std::list<Gate> gates_;
    std::uint64_t nextMark_ = kMarkStamp;
    // Declared last, so it is destroyed first: the pool is joined while the recorders, gates and
    // log capture that handlers use still exist.
    std::unique_ptr<EventMachine> machine_ = std::make_unique<EventMachine>();
};

// One routing scenario: the keys the subscriber holds, the event posted with stamp 1, and how many
// times stamp 1 must arrive.
struct RoutingCase {
    const char* name;
    std::vector<std::pair<int, int>> keys;
    int src;
    int evt;
    std::size_t deliveries;
};

// gtest prints a parameter through this, so failures show the case name instead of raw bytes.
void PrintTo(const RoutingCase& c, std::ostream* os) {
    *os << c.name;
}

class RoutingTest : public EventMachineTest, public ::testing::WithParamInterface<RoutingCase> {};

// No de-duplication: an event is queued once for every matching key the
// subscriber holds, and an event whose own type is 0 matches a wildcard key
// under two of its four keys.
TEST_P(RoutingTest, AnEventIsQueuedOncePerMatchingKey) {
    const RoutingCase& c = GetParam();
    Recorder& seen = NewRecorder();
    // The mark key goes first so that Settle works for every case, including those that expect 0
    // deliveries.
    std::vector<EventHeader> headers{kMarkKey};
    for (const auto& [src, evt] : c.keys) {
        headers.push_back({Src(src), Evt(evt)});
    }
    // Subscribe answers 0 when it refuses, so a non-zero id is the only check needed here.
    ASSERT_NE(machine_->Subscribe("routing", seen.Handler(), headers), 0u);
    Post(c.src, c.evt, 1);
    // Stamp 1 was posted before the mark, so once the mark arrives every copy of stamp 1 has
    // already been handled.
    Settle(seen);
    EXPECT_EQ(Delivered(seen, 1), c.deliveries);
}

// The counts follow from an event (s, e) being matched under (s, e), (s, ANY), (ANY, e) and (ANY,
// ANY): for (0, 7) these are (0,7), (0,0), (0,7), (0,0), so a (0,0) key is hit twice and (0,0)
// itself is hit four times.
INSTANTIATE_TEST_SUITE_P(
    Keys, RoutingTest,
    ::testing::Values(RoutingCase{"ExactKeyMatches", {{5, 7}}, 5, 7, 1},
                      RoutingCase{"ExactKeyIgnoresOtherEventType", {{5, 7}}, 5, 8, 0},
                      RoutingCase{"ExactKeyIgnoresOtherSource", {{5, 7}}, 6, 7, 0},
                      RoutingCase{"AnyAnyGetsEveryEvent", {{0, 0}}, 5, 7, 1},
                      RoutingCase{"AnyAnyGetsAnEventWithoutSourceTwice", {{0, 0}}, 0, 7, 2},
                      RoutingCase{"AnyAnyGetsAnEventWithoutTypesFourTimes", {{0, 0}}, 0, 0, 4},
                      RoutingCase{"SourceWildcardGetsItsSource", {{5, 0}}, 5, 9, 1},
                      RoutingCase{"SourceWildcardIgnoresOtherSource", {{5, 0}}, 6, 9, 0},
                      RoutingCase{"EventWildcardGetsItsType", {{0, 7}}, 6, 7, 1},
                      RoutingCase{"EventWildcardIgnoresOtherType", {{0, 7}}, 6, 8, 0},
                      RoutingCase{"EventWildcardGetsAnEventWithoutSourceTwice", {{0, 7}}, 0, 7, 2},
                      RoutingCase{"ExactAndSourceWildcardBothMatch", {{5, 7}, {5, 0}}, 5, 7, 2},
                      RoutingCase{"EveryWildcardAndExact", {{5, 7}, {5, 0}, {0, 7}, {0, 0}}, 5, 7, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// Ids come from one counter, starting at 1.
TEST_F(EventMachineTest, IdsStartAtOneAndAnEmptyListUsesOneUp) {
    Recorder& seen = NewRecorder();
    EXPECT_EQ(machine_->Subscribe("a", seen.Handler(), Src(5), Evt(7)), 1u);
    EXPECT_EQ(machine_->Subscribe("a", seen.Handler(), EventHeader{Src(5), Evt(7)}), 2u)
        << "two subscriptions under one name are two subscribers";
    // The refused empty subscription still takes id 3, so the next subscriber gets 4.
    EXPECT_EQ(machine_->Subscribe("empty", seen.Handler(), std::vector<EventHeader>{}), 0u);
    EXPECT_EQ(machine_->Subscribe("b", seen.Handler(), {{Src(1), Evt(1)}, {Src(2), Evt(2)}}), 4u);
    // The refused subscription leaves no queue behind.
    EXPECT_EQ(StatNames(), (std::vector<std::string>{"a", "a", "b"}));

    // The hash cell is source * 65536 + type: (5, 7) gives 327680 + 7 = 327687. Type 7 has no
    // name, so it prints empty.
    EXPECT_TRUE(log_.Has("EventMachine", debug,
                         "a subscribed to SrcType: IpcController, EventType: , subscriberId: 1, hashCell: 327687"));
    // The list form logs hashCell before subscriberId; (2, 2) gives 131072 + 2 = 131074.
    EXPECT_TRUE(log_.Has("EventMachine", debug,
                         "b subscribed to SrcType: ServerProxy, EventType: PolicyUpdate, hashCell: 131074, "
                         "subscriberId: 4"));
}

// Eight threads post concurrently; the order between producers is free, but each producer's own
// order must survive for every subscriber.
TEST_F(EventMachineTest, EverySubscriberSeesItsEventsInPostingOrder) {
    constexpr int kProducers = 8;
    constexpr std::uint64_t kPerProducer = 2000;
    std::vector<Recorder*> recorders;
    // Each key matches the event (3, 11) under exactly one of its four lookups, so each recorder
    // expects every event once.
    const std::pair<int, int> keys[] = {{0, 0}, {3, 0}, {0, 11}, {3, 11}};
    for (const auto& [src, evt] : keys) {
        recorders.push_back(&NewRecorder());
        ASSERT_NE(machine_->Subscribe("ordered", recorders.back()->Handler(), Src(src), Evt(evt)), 0u);
    }

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (std::uint64_t n = 0; n < kPerProducer; ++n) {
                // The high 32 bits name the producer and the low bits count: producer 3's fifth
                // event is (3 << 32) | 4.
                Post(3, 11, (static_cast<std::uint64_t>(p) << 32) | n);
            }
        });
    }
    for (auto& producer : producers) {
        producer.join();
    }

    for (const auto& recorder : recorders) {
        ASSERT_TRUE(recorder->AwaitCount(kProducers * kPerProducer));
        const auto stamps = recorder->Stamps();
        ASSERT_EQ(stamps.size(), kProducers * kPerProducer);
        // The map value defaults to 0, so each producer's first stamp must carry sequence 0.
        std::map<std::uint64_t, std::uint64_t> next;
        for (std::uint64_t stamp : stamps) {
            const std::uint64_t producer = stamp >> 32;
            ASSERT_EQ(stamp & 0xFFFF'FFFF, next[producer]) << "producer " << producer;
            ++next[producer];
        }
    }
}

TEST_F(EventMachineTest, DifferentSubscribersRunAtTheSameTime) {
    Gate& gate = NewGate();
    // Each call waits at the gate until Open, so the count of arrivals shows how many handlers run
    // at once.
    auto handler = [&](std::shared_ptr<const EventBuffer>) {
        gate.Pass();
    };
    // Strands may share a serializer, so two given subscribers could wait
    // on each other; among four, two run at once unless all four share one.
    for (int n = 0; n < 4; ++n) {
        machine_->Subscribe("parallel", handler, Src(1), Evt(1));
    }
    Post(1, 1, 1);
    // This can pass only when two handlers are inside the gate at the same moment.
    EXPECT_TRUE(gate.AwaitArrivals(2));
    gate.Open();
    // Opening first lets the held calls return, so joining the pool does not block.
    StopMachine();
}

// The (5, ANY) extension covers (5, 7), which is erased, and leaves (6, 7) and the mark key alone.
TEST_F(EventMachineTest, ExtendingWithAWildcardReplacesTheKeysItCovers) {
    Recorder& seen = NewRecorder();
    const std::uint32_t id = machine_->Subscribe("wide", seen.Handler(), {kMarkKey, {Src(5), Evt(7)}, {Src(6), Evt(7)}});
    ASSERT_EQ(machine_->ExtendSubscription(id, Src(5), Evt(0)), Em::kDone);
    EXPECT_TRUE(log_.Has("EventMachine", debug,
                         "wide, subscriberId: 1, extended subscription with SrcType: IpcController, EventType: ANY, "
                         "hashCell: 327680, 1 erased from event map "));
    EXPECT_TRUE(log_.Has("EventMachine", debug,
                         "wide, subscriberId: 1, extended subscription with SrcType: IpcController, EventType: ANY, "
                         "hashCell: 327680"));

    Post(5, 7, 1);  // once, through (5, ANY) alone
    Post(5, 9, 2);
    Post(6, 7, 3);
    Settle(seen);
    EXPECT_EQ(Delivered(seen, 1), 1u);
    EXPECT_EQ(Delivered(seen, 2), 1u);
    EXPECT_EQ(Delivered(seen, 3), 1u);

    // An unknown id is reported before the key list is examined, even when the list is empty.
    EXPECT_EQ(machine_->ExtendSubscription(99, Src(1), Evt(1)), Em::kNoSuchSubscriber);
    EXPECT_EQ(machine_->ExtendSubscription(99, std::vector<EventHeader>{}), Em::kNoSuchSubscriber);
    // A known subscriber given no keys answers kNoKeyAdded instead of kDone.
    EXPECT_EQ(machine_->ExtendSubscription(id, std::vector<EventHeader>{}), Em::kNoKeyAdded);
    // (ANY, ANY) covers the mark key too, so Settle keeps working through the wildcard alone.
    EXPECT_EQ(machine_->ExtendSubscription(id, {{Src(2), Evt(2)}, {Src(0), Evt(0)}}), Em::kDone);
    Post(9, 9, 4);
    Settle(seen);
    EXPECT_EQ(Delivered(seen, 4), 1u) << "(ANY, ANY) replaced every key";
}

struct UnsubscribeCase {
    const char* name;
    int src;
    int evt;
    // Which of the events (5,7), (5,8), (6,7) still arrive afterwards.
    std::vector<bool> stillDelivered;
};

void PrintTo(const UnsubscribeCase& c, std::ostream* os) {
    *os << c.name;
}

class UnsubscribeByPredicateTest : public EventMachineTest, public ::testing::WithParamInterface<UnsubscribeCase> {};

TEST_P(UnsubscribeByPredicateTest, RemovesTheSelectedKeysAndKeepsTheSubscriber) {
    const UnsubscribeCase& c = GetParam();
    Recorder& seen = NewRecorder();
    const std::uint32_t id =
        machine_->Subscribe("keys", seen.Handler(), {kMarkKey, {Src(5), Evt(7)}, {Src(5), Evt(8)}, {Src(6), Evt(7)}});
    // A wildcard removes every held key it covers: (0, 7) drops (5, 7) and (6, 7), and (5, 0)
    // drops (5, 7) and (5, 8); none of them covers the mark key.
    EXPECT_EQ(machine_->Unsubscribe(id, Src(c.src), Evt(c.evt), 1000), Em::kDone);
    EXPECT_EQ(StatNames(), std::vector<std::string>{"keys"}) << "the mark's key keeps it subscribed";

    const std::pair<int, int> events[] = {{5, 7}, {5, 8}, {6, 7}};
    for (std::uint64_t i = 0; i < 3; ++i) {
        Post(events[i].first, events[i].second, i + 1);
    }
    Settle(seen);
    for (std::uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Delivered(seen, i + 1), c.stillDelivered[i] ? 1u : 0u) << "event " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Predicates, UnsubscribeByPredicateTest,
                         ::testing::Values(UnsubscribeCase{"ExactKey", 5, 7, {false, true, true}},
                                           UnsubscribeCase{"EverySourceOfAType", 0, 7, {false, true, false}},
                                           UnsubscribeCase{"EveryTypeOfASource", 5, 0, {false, false, true}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The first event parks the handler at the gate, so later events stay queued and the count of
// queue entries can be watched.
TEST_F(EventMachineTest, UnsubscribingAKeyDropsOnlyItsQueuedEvents) {
    Gate& gate = NewGate();
    Recorder& seen = NewRecorder();
    CountingAllocator allocator;
    const std::uint32_t id = machine_->Subscribe(
        "queued",
        [&](std::shared_ptr<const EventBuffer> event) {
            // Only stamp 1 waits; the mark passes straight through once the gate opens.
            if (StampOf(event) == 1) {
                gate.Pass();
            }
            seen.Add(StampOf(event));
        },
        {kMarkKey, {Src(5), Evt(7)}, {Src(5), Evt(0)}, {Src(6), Evt(7)}});
    machine_->Post(MakeEvent(6, 7, 1));
    ASSERT_TRUE(gate.AwaitArrivals(1));
    // Only these three use the counting allocator, so Live counts just the buffers still queued.
    machine_->Post(MakeEvent(5, 7, 2, &allocator));  // queued under (5,7) and (5,ANY)
    machine_->Post(MakeEvent(5, 8, 3, &allocator));  // queued under (5,ANY)
    machine_->Post(MakeEvent(5, 7, 4, &allocator));  // queued under (5,7) and (5,ANY)
    // Five queue entries: 2 + 1 + 2 for stamps 2, 3 and 4.
    ASSERT_EQ(machine_->GetEventQueuesStats().at(0).queuedEvents, 5u);

    EXPECT_EQ(machine_->Unsubscribe(id, Src(5), Evt(7), 0), Em::kDone);
    // Removing (5, 7) drops its two entries, 5 - 2 = 3, and leaves the (5, ANY) entries.
    EXPECT_EQ(machine_->GetEventQueuesStats().at(0).queuedEvents, 3u);
    EXPECT_EQ(allocator.Live(), 3) << "each event is still queued under (5, ANY)";
    // The three strong references are the entries under (5, ANY) that remain.
    EXPECT_TRUE(log_.Has("EventMachine", debug,
                         "queued subscriberId: 1, SrcType: IpcController, EventType: , hashCell: 327687, "
                         "strong refs in event map: 3"));

    EXPECT_EQ(machine_->Unsubscribe(id, Src(5), Evt(0), 0), Em::kDone);
    // With both keys gone, nothing of stamps 2 to 4 is queued; the mark key keeps the subscriber
    // alive.
    EXPECT_EQ(machine_->GetEventQueuesStats().at(0).queuedEvents, 0u);
    EXPECT_EQ(allocator.Live(), 0) << "an event goes with its last queue entry";

    gate.Open();
    Settle(seen);
    // Stamps 2, 3 and 4 were dropped before they ran, so only the parked event and the mark
    // arrive.
    EXPECT_EQ(seen.Stamps(), (std::vector<std::uint64_t>{1, kMarkStamp}));
}

TEST_F(EventMachineTest, AnEventNobodyWantsIsFreedAtOnce) {
    CountingAllocator allocator;
    // No key matches, so the buffer is released during Post and nothing stays live afterwards.
    machine_->Post(MakeEvent(5, 7, 1, &allocator));
    EXPECT_EQ(allocator.Live(), 0);

    // An empty buffer is refused with an error log line.
    machine_->Post(EventBuffer());
    EXPECT_TRUE(log_.Has("EventMachine", error, "Dropped an event buffer of 0 bytes"));
}

TEST_F(EventMachineTest, UnsubscribingUnknownKeysOrIdsFails) {
    Recorder& seen = NewRecorder();
    const std::uint32_t id = machine_->Subscribe("known", seen.Handler(), Src(5), Evt(7));
    struct Case {
        std::uint32_t id;
        int src;
        int evt;
    };
    // A key the subscriber does not hold, a key held only by another id, and an unknown id under
    // an exact key or the full wildcard all fail the same way.
    const Case cases[] = {{id, 9, 9}, {id, 6, 7}, {77, 5, 7}, {77, 0, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(machine_->Unsubscribe(c.id, Src(c.src), Evt(c.evt), 0), Em::kNoSuchSubscriber)
            << c.id << " (" << c.src << ", " << c.evt << ")";
    }
    // Neither 9 nor 9 has a name, so both print empty.
    EXPECT_TRUE(log_.Has("EventMachine", error, "1 failed to unsubscribe from SrcType: , EventType: "));
    EXPECT_TRUE(log_.Has("EventMachine", error, "77 failed to unsubscribe from SrcType: ANY, EventType: ANY"));
    EXPECT_EQ(StatNames(), std::vector<std::string>{"known"});

    // A wildcard that selects none of its keys finds the subscriber all the
    // same and changes nothing.
    EXPECT_EQ(machine_->Unsubscribe(id, Src(0), Evt(9), 0), Em::kDone);
    EXPECT_EQ(StatNames(), std::vector<std::string>{"known"});
}

// The form without keys acts as (ANY, ANY) and removes the whole subscriber.
TEST_F(EventMachineTest, TheLastKeyGoesWithAStop) {
    Recorder& seen = NewRecorder();
    const std::uint32_t id = machine_->Subscribe("leaving", seen.Handler(), Src(5), Evt(7));
    EXPECT_EQ(machine_->Unsubscribe(id, 0), Em::kDone);
    // The keyless form logs as (ANY, ANY) with hash cell 0.
    EXPECT_TRUE(log_.Has("EventMachine", debug, "SrcType: ANY, EventType: ANY, hashCell: 0"));
    EXPECT_TRUE(log_.Has("EventMachine", debug,
                         "leaving subscriberId: 1, SrcType: ANY, EventType: ANY, hashCell: 0, strong refs in event "
                         "map: 0"));
    EXPECT_TRUE(log_.Has("EventMachine", debug,
                         "leaving subscriberId: 1, SrcType: ANY, EventType: ANY, hashCell: 0, DELETED"));
    EXPECT_TRUE(log_.Has("EventMachine", debug, "1 unsubscribed from SrcType: ANY, EventType: ANY"));
    EXPECT_TRUE(StatNames().empty());
    // A second removal finds nothing.
    EXPECT_EQ(machine_->Unsubscribe(id, 0), Em::kNoSuchSubscriber);
}

// Adding a key twice records it twice; removing it once leaves one record
// counted although the subscriber holds no key any more, so it is not
// stopped and is no longer listed anywhere.
TEST_F(EventMachineTest, AKeyAddedTwiceIsCountedTwice) {
    Recorder& seen = NewRecorder();
    const std::uint32_t id = machine_->Subscribe("twice", seen.Handler(), Src(5), Evt(7));
    ASSERT_EQ(machine_->ExtendSubscription(id, Src(5), Evt(7)), Em::kDone);
    EXPECT_EQ(machine_->Unsubscribe(id, Src(5), Evt(7), 0), Em::kDone);
    EXPECT_TRUE(log_.Has("EventMachine", debug, "strong refs in event map: 1"));
    EXPECT_FALSE(log_.Contains("DELETED"));
    // The subscriber keeps a counted record, yet it no longer appears in the stats.
    EXPECT_TRUE(StatNames().empty());
    EXPECT_EQ(machine_->Unsubscribe(id, 0), Em::kNoSuchSubscriber);
}

TEST_F(EventMachineTest, TheListFormStopsAtTheFirstHeaderThatFails) {
    Recorder& seen = NewRecorder();
    const std::uint32_t id = machine_->Subscribe("list", seen.Handler(), {{Src(1), Evt(1)}, {Src(2), Evt(2)}});
    // An empty list changes nothing and still answers kDone.
    EXPECT_EQ(machine_->Unsubscribe(id, std::vector<EventHeader>{}, 0), Em::kDone);
    // (1, 1) is removed, (9, 9) fails, and the loop stops there, so (2, 2) is never tried.
    EXPECT_EQ(machine_->Unsubscribe(id, {{Src(1), Evt(1)}, {Src(9), Evt(9)}, {Src(2), Evt(2)}}, 0),
              Em::kNoSuchSubscriber);
    EXPECT_TRUE(log_.Has("EventMachine", debug, "1 unsubscribed from SrcType: PolicyManager, EventType: Policy"));
    EXPECT_TRUE(log_.Has("EventMachine", error, "1 failed to unsubscribe from SrcType: , EventType: "));
    // The remaining (2, 2) key keeps the subscriber listed.
    EXPECT_EQ(StatNames(), std::vector<std::string>{"list"}) << "(2, 2) was left alone";
}

// Stop deadlines and handler times run on the wait clock, so these tests
// hold handlers still and move time by hand.
class EventMachineClockTest : public EventMachineTest {
protected:
    EventMachineClockTest() { machine_ = std::make_unique<EventMachine>(); }
    // Handlers read the clock, so the machine goes first.
    ~EventMachineClockTest() override { StopMachine(); }
    // Installed before the machine that the base built is replaced: pool
    // threads only read the clock while a handler runs.
    // Only a notification or Advance() ends a wait: a lost wake-up hangs.
    ScopedVirtualClock clock_{VirtualWaitClock::Mode::Manual, VirtualWaitClock::Wakeups::NotifiedOnly};
};

// The unsubscription waits on the wait clock for the running call; when that wait runs out it
// answers kHandlerStillRunning and marks the subscriber HANGED instead of deleting it.
TEST_F(EventMachineClockTest, ABusyHandlerMakesTheSubscriberHangUntilItReturns) {
    Gate& gate = NewGate();
    std::atomic<bool> returned{false};
    const std::uint32_t id = machine_->Subscribe(
        "Busy",
        [&](std::shared_ptr<const EventBuffer>) {
            gate.Pass();
            returned = true;
        },
        Src(5), Evt(7));
    Post(5, 7, 1);
    // The handler is now parked inside its call.
    ASSERT_TRUE(gate.AwaitArrivals(1));

    std::int32_t result = -1;
    std::thread unsubscriber([&] { result = machine_->Unsubscribe(id, 250); });
    // Advancing before the unsubscription waits would move the clock past a deadline not yet set,
    // so the test waits for one waiter first.
    ASSERT_TRUE(clock_->AwaitWaiters(1));
    clock_->Advance(250ms);
    unsubscriber.join();
    EXPECT_EQ(result, Em::kHandlerStillRunning);
    EXPECT_TRUE(log_.Has("EventMachine", debug, "Busy subscriberId: 1, SrcType: ANY, EventType: ANY, hashCell: 0, HANGED"));
    EXPECT_FALSE(log_.Contains("unsubscribed from"));
    EXPECT_FALSE(log_.Contains("failed to unsubscribe"));
    EXPECT_TRUE(machine_->GetHangingModules(0).empty()) << "the hanged table is not consulted";
    // Once hanged, the subscriber no longer appears in the stats even though its call runs on.
    EXPECT_TRUE(StatNames().empty());

    EXPECT_EQ(machine_->Unsubscribe(id, 0), Em::kHandlerStillRunning) << "still under way";
    EXPECT_EQ(machine_->Unsubscribe(id, Src(9), Evt(9), 0), Em::kNoSuchSubscriber)
        << "a key nobody holds fails before the hanged table is looked at";

    // The call ends while a later unsubscription waits for it: that one
    // removes the hanged subscriber once the call has returned.
    std::int32_t afterEnd = -1;
    // Opens the gate only after the next unsubscription has started waiting, so the handler ends
    // during that wait.
    std::thread opener([&] {
        clock_->AwaitWaiters(1);
        gate.Open();
    });
    // The second lambda advances the clock past the 1000 ms deadline; the expectation holds only
    // if the unsubscription returns on the handler's end without needing it.
    EXPECT_TRUE(EndsUnaided([&] { afterEnd = machine_->Unsubscribe(id, Src(5), Evt(7), 1000); },
                            [&] { clock_->Advance(1000ms); }))
        << "the unsubscription missed the end of the handler call";
    opener.join();
    EXPECT_EQ(afterEnd, Em::kDone);
    EXPECT_TRUE(returned);
    // The successful removal also cleared the hanged entry.
    EXPECT_EQ(machine_->Unsubscribe(id, 0), Em::kNoSuchSubscriber) << "the hanged entry is gone";
}

TEST_F(EventMachineClockTest, AHandlerThatEndsWithinTheTimeOutIsDeleted) {
    Gate& gate = NewGate();
    const std::uint32_t id =
        machine_->Subscribe("Quick", [&](std::shared_ptr<const EventBuffer>) { gate.Pass(); }, Src(5), Evt(7));
    Post(5, 7, 1);
    ASSERT_TRUE(gate.AwaitArrivals(1));

    std::int32_t result = -1;
    // Uses 249 of the 250 ms and then lets the handler finish, so the call ends inside the
    // time-out.
    std::thread opener([&] {
        if (clock_->AwaitWaiters(1)) {
            clock_->Advance(249ms);
        }
        gate.Open();
    });
    EXPECT_TRUE(EndsUnaided([&] { result = machine_->Unsubscribe(id, 250); }, [&] { clock_->Advance(1ms); }))
        << "the unsubscription missed the end of the handler call";
    opener.join();
    EXPECT_EQ(result, Em::kDone);
    EXPECT_TRUE(log_.Has("EventMachine", debug, "Quick subscriberId: 1, SrcType: ANY, EventType: ANY, hashCell: 0, DELETED"));
    // The first wait asked of the clock is the full 250 ms time-out.
    EXPECT_EQ(clock_->Requested().at(0), std::chrono::milliseconds(250));
}

// The Slow handler parks on stamp 1, so stamps 2 and 3 stay queued while its call keeps running on
// the wait clock.
TEST_F(EventMachineClockTest, DiagnosticsReportQueuesAndHandlersPastTheThreshold) {
    Gate& gate = NewGate();
    std::thread::id handlerThread;
    machine_->Subscribe(
        "Slow",
        [&](std::shared_ptr<const EventBuffer> event) {
            if (StampOf(event) == 1) {
                handlerThread = std::this_thread::get_id();
                gate.Pass();
            }
        },
        Src(5), Evt(7));
    machine_->Subscribe("Idle", [](std::shared_ptr<const EventBuffer>) {}, Src(6), Evt(6));
    Post(5, 7, 1);
    ASSERT_TRUE(gate.AwaitArrivals(1));
    // Built like the two queued events, so its size gives the bytes each one occupies.
    const EventBuffer probe = MakeEvent(5, 7, 2);
    Post(5, 7, 2);
    Post(5, 7, 3);

    const auto stats = machine_->GetEventQueuesStats();
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(stats[0].name, "Slow");
    EXPECT_EQ(stats[0].queuedEvents, 2u);
    EXPECT_EQ(stats[0].queuedBytes, 2 * probe.size());
    EXPECT_EQ(stats[0].averageHandlerTimeMs, 10);
    EXPECT_EQ(stats[1].name, "Idle");
    // Idle receives none of the posted events, so it stays empty.
    EXPECT_EQ(stats[1].queuedEvents, 0u);

    // 499 ms is under the 500 ms threshold, and 1 ms more reaches it, so a call that has run
    // exactly the threshold counts as hanging.
    clock_->Advance(499ms);
    EXPECT_TRUE(machine_->GetHangingModules(500).empty());
    clock_->Advance(1ms);
    const auto hanging = machine_->GetHangingModules(500);
    ASSERT_EQ(hanging.size(), 1u);
    EXPECT_EQ(hanging[0]->name, "Slow");
    // The report names the pool thread that is running the call.
    EXPECT_EQ(hanging[0]->threadId, handlerThread);
    gate.Open();
    StopMachine();
}

// Handlers call Post, Subscribe, GetEventQueuesStats and GetHangingModules from inside a delivery;
// each step checks that the call returns and takes effect.
TEST_F(EventMachineTest, HandlersMayCallBackIntoTheMachine) {
    Recorder& forwarded = NewRecorder();
    Recorder& late = NewRecorder();
    std::vector<std::string> seenFromInside;
    std::vector<std::string> hangingFromInside;
    std::uint32_t lateId = 0;
    machine_->Subscribe("target", forwarded.Handler(), Src(2), Evt(2));
    machine_->Subscribe(
        "caller",
        [&](std::shared_ptr<const EventBuffer> event) {
            switch (StampOf(event)) {
            case 1:
                // Goes to the target subscriber, which records into the same recorder, so stamp
                // 100 proves the post went through.
                machine_->Post(MakeEvent(2, 2, 100));
                break;
            case 2:
                // The subscriber made here must receive (3, 3) afterwards.
                lateId = machine_->Subscribe("late", late.Handler(), Src(3), Evt(3));
                break;
            case 3:
                // Stats list subscribers in subscribe order, including the one that a handler
                // added.
                for (const auto& stat : machine_->GetEventQueuesStats()) {
                    seenFromInside.push_back(stat.name);
                }
                // With threshold 0, the caller's own running call is listed.
                for (const auto& info : machine_->GetHangingModules(0)) {
                    hangingFromInside.push_back(info->name);
                }
                break;
            }
            forwarded.Add(StampOf(event));
        },
        Src(1), Evt(1));
    Post(1, 1, 1);
    ASSERT_TRUE(forwarded.AwaitStamp(100)) << "a handler posted";
    Post(1, 1, 2);
    ASSERT_TRUE(forwarded.AwaitStamp(2));
    EXPECT_NE(lateId, 0u) << "a handler subscribed";
    Post(3, 3, 300);
    EXPECT_TRUE(late.AwaitStamp(300));
    Post(1, 1, 3);
    ASSERT_TRUE(forwarded.AwaitStamp(3));
    EXPECT_EQ(seenFromInside, (std::vector<std::string>{"target", "caller", "late"}));
    EXPECT_NE(std::find(hangingFromInside.begin(), hangingFromInside.end(), "caller"), hangingFromInside.end())
        << "its own call is under way";
}

// A handler that unsubscribes its own subscriber waits for itself: the
// whole time-out passes and the subscriber is left hanged.
TEST_F(EventMachineClockTest, AHandlerThatUnsubscribesItselfWaitsOutItsTimeOut) {
    std::atomic<std::int32_t> result{-1};
    std::uint32_t id = 0;
    Recorder& done = NewRecorder();
    Gate& gate = NewGate();
    id = machine_->Subscribe(
        "Self",
        [&](std::shared_ptr<const EventBuffer>) {
            // Unsubscribing itself from its own call makes the handler wait for that same call, so
            // only the 400 ms time-out ends the wait.
            result = machine_->Unsubscribe(id, 400);
            done.Add(1);
            gate.Pass();
        },
        Src(5), Evt(7));
    Post(5, 7, 1);
    // The waiter is the handler itself, blocked inside Unsubscribe.
    ASSERT_TRUE(clock_->AwaitWaiters(1));
    clock_->Advance(400ms);
    ASSERT_TRUE(done.AwaitCount(1));
    EXPECT_EQ(result, Em::kHandlerStillRunning);
    EXPECT_TRUE(log_.Has("EventMachine", debug, "Self subscriberId: 1, SrcType: ANY, EventType: ANY, hashCell: 0, HANGED"));

    // Its call ends while a later unsubscription waits for it, and that one
    // removes it.
    std::int32_t afterEnd = -1;
    // The handler is now parked at the gate; it is released once the next unsubscription waits.
    std::thread opener([&] {
        clock_->AwaitWaiters(1);
        gate.Open();
    });
    EXPECT_TRUE(EndsUnaided([&] { afterEnd = machine_->Unsubscribe(id, 1000); }, [&] { clock_->Advance(1000ms); }))
        << "the unsubscription missed the end of the handler call";
    opener.join();
    EXPECT_EQ(afterEnd, Em::kDone);
}

// Finalize refuses with logic_error while any subscriber remains, and the pool keeps delivering
// afterwards.
TEST_F(EventMachineTest, FinalizeRefusesWhileSubscribersRemain) {
    ModuleManager manager;
    const ModuleDispatcher dispatcher(manager, machine_.get());
    Recorder& seen = NewRecorder();
    const std::uint32_t id = machine_->Subscribe("left", seen.Handler(), Src(1), Evt(1));
    try {
        machine_->Finalize(dispatcher);
        FAIL() << "Finalize went through";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Subscribers still exists in Finalize");
    }
    Post(1, 1, 7);
    EXPECT_TRUE(seen.AwaitStamp(7)) << "the pool stays";

    // Its last call may still be ending; the time-out only bounds that.
    ASSERT_EQ(machine_->Unsubscribe(id, 10'000), Em::kDone);
    machine_->Finalize(dispatcher);
    EXPECT_TRUE(log_.Has("EventMachine", debug, "Finalize() started."));
    EXPECT_TRUE(log_.Has("EventMachine", debug, "Finalize() finished. Elapsed "));
    // After Finalize the machine refuses new subscribers by answering 0.
    EXPECT_EQ(machine_->Subscribe("after", seen.Handler(), Src(1), Evt(1)), 0u);
}

// The subscriber is hanged with its call still running; Finalize must not return before that call
// ends.
TEST_F(EventMachineTest, FinalizeWaitsForHangedHandlers) {
    ModuleManager manager;
    Gate& gate = NewGate();
    std::atomic<bool> handlerEnded{false};
    const std::uint32_t id = machine_->Subscribe(
        "Hanged",
        [&](std::shared_ptr<const EventBuffer>) {
            gate.Pass();
            handlerEnded = true;
        },
        Src(1), Evt(1));
    Post(1, 1, 1);
    ASSERT_TRUE(gate.AwaitArrivals(1));
    // Time-out 0 gives up at once, so the parked call leaves the subscriber hanged.
    ASSERT_EQ(machine_->Unsubscribe(id, 0), Em::kHandlerStillRunning);

    bool endedBeforeFinalizeReturned = false;
    std::thread finalizer([&] {
        machine_->Finalize(ModuleDispatcher(manager, machine_.get()));
        // Read after Finalize returns; it is true only if Finalize waited for the parked handler.
        endedBeforeFinalizeReturned = handlerEnded;
    });
    gate.Open();
    finalizer.join();
    EXPECT_TRUE(endedBeforeFinalizeReturned);
}

// Keys the racing subscriber starts with, and the wildcard key the extension adds.
struct RaceCase {
    const char* name;
    std::vector<EventHeader> keys;
    EventHeader wider;
};

void PrintTo(const RaceCase& c, std::ostream* os) {
    *os << c.name;
}

// Keys (src, 1) through (src, count); KeysOfSource(6, 3) gives (6,1), (6,2), (6,3).
std::vector<EventHeader> KeysOfSource(int src, int count) {
    std::vector<EventHeader> keys;
    for (int evt = 1; evt <= count; ++evt) {
        keys.push_back({Src(src), Evt(evt)});
    }
    return keys;
}

// Its own machine per run, without the fixture's log capture, so the thousands of rounds log
// nothing to it.
class EventMachineRace : public ::testing::TestWithParam<RaceCase> {};

// An extension racing an unsubscription of the whole subscriber must either
// come first, so that the unsubscription ends the subscriber with the wider
// key, or come second and find it gone. Once the unsubscription has answered,
// no key may bring the subscriber back, stopped and deaf, to block Finalize;
// nor may it answer "no such subscriber" for one that lives on. A subscriber
// whose every key the wider one covers has, for a moment of the extension, no
// key at all unless the swap is one step.
TEST_P(EventMachineRace, AnExtensionNeverRevivesASubscriberThatAnUnsubscriptionEnded) {
    constexpr int kPairs = 3'000;
    const RaceCase& c = GetParam();
    // Debug lines of every step would make each pair a hundred times slower.
    struct QuietLog {
        SeverityLevel before = Logger::Get().GetSeverityLevel();
        QuietLog() { Logger::Get().SetSeverityLevel(warning); }
        ~QuietLog() { Logger::Get().SetSeverityLevel(before); }
    } quiet;
    EventMachine machine;

    // round is published by the main thread to release both racers; finished counts answers from
    // both racers, two per round.
    std::atomic<int> round{-1};
    std::atomic<int> finished{0};
    std::atomic<std::uint32_t> id{0};
    std::vector<std::int32_t> extended(kPairs, -1);
    std::vector<std::int32_t> unsubscribed(kPairs, -1);
    // Each round releases both threads at once, then holds one of them back
    // a little longer each time, so that the pair meets at every step of
    // the other.
    const auto racer = [&](bool extender) {
        for (int i = 0; i < kPairs; ++i) {
            while (round.load() < i) {
                std::this_thread::yield();
            }
            // Even rounds delay the extender and odd rounds the unsubscriber, by (i / 2) % 256 * 4
            // spins: round 10 holds the extender for 20 spins and round 11 the unsubscriber for
            // 20.
            if ((i % 2 == 0) == extender) {
                for (int spin = 0; spin < (i / 2) % 256 * 4; ++spin) {
                    std::atomic_signal_fence(std::memory_order_seq_cst);  // keeps the delay loop
                }
            }
            if (extender) {
                // Rounds with i % 4 of 0 or 1 use the single-key form and the others the list
                // form, so each form meets both delay sides.
                extended[i] = i % 4 < 2
                                  ? machine.ExtendSubscription(id.load(), c.wider.srcType, c.wider.eventType)
                                  : machine.ExtendSubscription(id.load(), std::vector<EventHeader>{c.wider});
            } else {
                // Time-out 0 suffices: no event is posted, so no call is ever running.
                unsubscribed[i] = machine.Unsubscribe(id.load(), 0);
            }
            ++finished;
        }
    };
    std::thread extender(racer, true);
    std::thread unsubscriber(racer, false);
    std::vector<bool> lived(kPairs, false);
    std::vector<std::int32_t> extendedLater(kPairs, -1);
    for (int i = 0; i < kPairs; ++i) {
        // A new subscriber each round; the id is stored before round moves, so both racers read
        // this round's id.
        id = machine.Subscribe("racer", [](std::shared_ptr<const EventBuffer>) {}, c.keys);
        round = i;
        // Both racers have answered round i once finished reaches 2 * (i + 1).
        while (finished.load() < 2 * (i + 1)) {
            std::this_thread::yield();
        }
        // Any subscriber still listed after the unsubscription answered is a revival.
        lived[i] = !machine.GetEventQueuesStats().empty();
        // The unsubscription answered kDone, so a later extension must find nothing.
        extendedLater[i] = machine.ExtendSubscription(id, c.wider.srcType, c.wider.eventType);
        // Cleanup of a survivor keeps the next round and the final Finalize free of leftovers.
        if (lived[i] || extendedLater[i] != Em::kNoSuchSubscriber) {
            machine.Unsubscribe(id, 0);
        }
    }
    extender.join();
    unsubscriber.join();

    EXPECT_EQ(std::count(lived.begin(), lived.end(), true), 0) << "of " << kPairs << " pairs";
    for (int i = 0; i < kPairs; ++i) {
        // The subscriber exists when both racers start, so the unsubscription always answers
        // kDone.
        ASSERT_EQ(unsubscribed[i], Em::kDone) << "pair " << i;
        ASSERT_TRUE(extended[i] == Em::kDone || extended[i] == Em::kNoSuchSubscriber)
            << "pair " << i << ": " << extended[i];
        ASSERT_EQ(extendedLater[i], Em::kNoSuchSubscriber) << "pair " << i;
    }
    ModuleManager manager;
    // Finalize throws while subscribers remain, so this confirms no round left one behind.
    EXPECT_NO_THROW(machine.Finalize(ModuleDispatcher(manager, &machine)));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, EventMachineRace,
    ::testing::Values(
        // The uncovered key keeps the subscriber found throughout; the many
        // covered keys widen the window of the extension's removal.
        RaceCase{"AKeyOutsideTheWiderOne",
                 [] {
                     // 128 keys of source 6, all covered by (6, ANY), plus (5, 7), which the wider
                     // key does not cover.
                     auto keys = KeysOfSource(6, 128);
                     keys.insert(keys.begin(), {Src(5), Evt(7)});
                     return keys;
                 }(),
                 {Src(6), Em::kAnyEvent}},
        RaceCase{"EveryKeyCoveredByTheWiderOne", {{Src(1), Evt(1)}}, {Src(1), Em::kAnyEvent}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Zembrix::Kzp::Test
