// Deliveries per second through the event machine, beside the same work done
// with a bare Boost.Asio post to one strand per subscriber on a pool of the
// same size. Every event is a fresh buffer in both cases, so the difference
// is the bus itself: key lookups, the per-subscriber queue and its locks.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/post.hpp>

#include "common/ThreadPool.h"
#include "event_generated.h"
#include "events/EventMachine.h"
#include "logger/Logger.h"

namespace {

using namespace Zembrix::Kzp;
using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> Template(int src, int evt) {
    flatbuffers::FlatBufferBuilder fbb(64);
    Event::EMEventBuilder event(fbb);
    event.add_srcType(static_cast<Event::SrcType>(src));
    event.add_eventType(static_cast<Event::EventType>(evt));
    event.add_timestamp(1);
    fbb.Finish(event.Finish());
    return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

// A new buffer holding a copy of the template: what a producer hands over.
EventBuffer Copy(const std::vector<std::uint8_t>& bytes) {
    auto* data = new std::uint8_t[bytes.size()];
    std::memcpy(data, bytes.data(), bytes.size());
    return EventBuffer(flatbuffers::DetachedBuffer(nullptr, false, data, bytes.size(), data, bytes.size()));
}

void Await(const std::atomic<std::uint64_t>& counter, std::uint64_t target) {
    while (counter.load(std::memory_order_acquire) < target) {
        std::this_thread::yield();
    }
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Deliveries per second with `producers` threads each posting `perProducer`
// events, every one of them delivered to each of `subscribers`.
double BusRate(int producers, int subscribers, std::uint64_t perProducer) {
    Em::EventMachine machine;
    std::atomic<std::uint64_t> delivered{0};
    std::vector<std::uint32_t> ids;
    for (int s = 0; s < subscribers; ++s) {
        ids.push_back(machine.Subscribe(
            "bench", [&](std::shared_ptr<const EventBuffer>) { delivered.fetch_add(1, std::memory_order_relaxed); },
            static_cast<Em::SrcType>(1), static_cast<Em::EventType>(1)));
    }
    const auto bytes = Template(1, 1);
    const std::uint64_t total = perProducer * producers * subscribers;
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&] {
            for (std::uint64_t n = 0; n < perProducer; ++n) {
                machine.Post(Copy(bytes));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    Await(delivered, total);
    const double rate = static_cast<double>(total) / Seconds(Clock::now() - start);
    for (std::uint32_t id : ids) {
        machine.Unsubscribe(id, 10'000);
    }
    return rate;
}

double StrandRate(int producers, int subscribers, std::uint64_t perProducer) {
    ThreadPool pool(Em::EventMachine::PoolSize());
    std::vector<std::unique_ptr<boost::asio::io_context::strand>> strands;
    for (int s = 0; s < subscribers; ++s) {
        strands.push_back(std::make_unique<boost::asio::io_context::strand>(pool.ioContext));
    }
    std::atomic<std::uint64_t> delivered{0};
    const auto bytes = Template(1, 1);
    const std::uint64_t total = perProducer * producers * subscribers;
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&] {
            for (std::uint64_t n = 0; n < perProducer; ++n) {
                auto event = std::make_shared<const EventBuffer>(Copy(bytes));
                for (auto& strand : strands) {
                    boost::asio::post(*strand, [&delivered, event] {
                        delivered.fetch_add(1, std::memory_order_relaxed);
                    });
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    Await(delivered, total);
    return static_cast<double>(total) / Seconds(Clock::now() - start);
}

double NanosPerUnwantedPost(std::uint64_t posts) {
    Em::EventMachine machine;
    const auto bytes = Template(5, 7);
    const auto start = Clock::now();
    for (std::uint64_t n = 0; n < posts; ++n) {
        machine.Post(Copy(bytes));
    }
    const double bus = Seconds(Clock::now() - start) * 1e9 / static_cast<double>(posts);
    // The same buffer made and freed without the bus, to show the bus's share.
    const auto bareStart = Clock::now();
    for (std::uint64_t n = 0; n < posts; ++n) {
        auto event = std::make_shared<const EventBuffer>(Copy(bytes));
        asm volatile("" : : "r"(event.get()) : "memory");
    }
    const double bare = Seconds(Clock::now() - bareStart) * 1e9 / static_cast<double>(posts);
    std::printf("%-44s %10.1f ns (buffer alone %.1f ns)\n", "Post with no subscriber", bus, bare);
    return bus;
}

void Row(const char* name, int producers, int subscribers, std::uint64_t perProducer) {
    const double bus = BusRate(producers, subscribers, perProducer);
    const double strand = StrandRate(producers, subscribers, perProducer);
    std::printf("%-44s %12.0f /s   strand %12.0f /s   bus/strand %.2f\n", name, bus, strand, bus / strand);
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t scale = argc > 1 ? std::stoull(argv[1]) : 1;
    // Subscription lines would only clutter the figures.
    Logger::Get().SetSeverityFor("EventMachine", warning);
    std::printf("pool threads: %llu\n", static_cast<unsigned long long>(Em::EventMachine::PoolSize()));
    Row("1 producer, 1 subscriber (deliveries)", 1, 1, 2'000'000 * scale);
    Row("8 producers, 8 subscribers (deliveries)", 8, 8, 250'000 * scale);
    NanosPerUnwantedPost(2'000'000 * scale);
    return 0;
}
