#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "event_generated.h"
#include "events/EventBuffer.h"
#include "events/EventMachineInterface.h"

namespace Zembrix::Kzp::Test {

// Real-time cap on waits for pool threads; a passing test never reaches it.
inline constexpr auto kPatience = std::chrono::seconds(20);

inline Em::SrcType Src(int value) {
    return static_cast<Em::SrcType>(value);
}
inline Em::EventType Evt(int value) {
    return static_cast<Em::EventType>(value);
}

// Runs `wait` on a thread of its own and joins it. On a virtual clock that
// wakes waiters only when notified, a wake-up that the code under test loses
// keeps `wait` blocked: after kPatience of real time `release` lets it go (by
// advancing the clock past its deadline) and the result is false, so the test
// fails instead of hanging.
inline bool EndsUnaided(const std::function<void()>& wait, const std::function<void()>& release) {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    std::thread waiter([&] {
        wait();
        std::lock_guard lock(mutex);
        ended = true;
        changed.notify_all();
    });
    bool unaided = false;
    {
        std::unique_lock lock(mutex);
        unaided = changed.wait_for(lock, kPatience, [&] { return ended; });
    }
    if (!unaided) {
        release();
    }
    waiter.join();
    return unaided;
}

// Counts the event buffers it hands out and frees, so a test sees exactly
// when the bus lets go of an event.
class CountingAllocator : public flatbuffers::DefaultAllocator {
public:
    std::uint8_t* allocate(std::size_t size) override {
        std::lock_guard lock(mutex_);
        ++live_;
        return flatbuffers::DefaultAllocator::allocate(size);
    }
    void deallocate(std::uint8_t* p, std::size_t size) override {
        {
            std::lock_guard lock(mutex_);
            --live_;
        }
        flatbuffers::DefaultAllocator::deallocate(p, size);
    }
    int Live() const {
        std::lock_guard lock(mutex_);
        return live_;
    }

private:
    mutable std::mutex mutex_;
    int live_ = 0;
};

// An event whose timestamp carries `stamp`, so a handler can tell events apart.
inline EventBuffer MakeEvent(int src, int evt, std::uint64_t stamp = 0, flatbuffers::Allocator* allocator = nullptr) {
    flatbuffers::FlatBufferBuilder fbb(256, allocator, false);
    Event::EMEventBuilder event(fbb);
    event.add_srcType(static_cast<Event::SrcType>(src));
    event.add_eventType(static_cast<Event::EventType>(evt));
    event.add_timestamp(stamp);
    fbb.Finish(event.Finish());
    return EventBuffer(fbb.Release());
}

inline std::uint64_t StampOf(const std::shared_ptr<const EventBuffer>& event) {
    return Event::GetEMEvent(event->data())->timestamp();
}

// A door that handlers wait at until the test opens it.
class Gate {
public:
    void Open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // Marks the arrival of a waiter, then waits for the door.
    void Pass() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    bool AwaitArrivals(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return arrived_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int arrived_ = 0;
};

// Collects the stamps a handler sees, in order of delivery.
class Recorder {
public:
    Em::EventHandler Handler() {
        return [this](std::shared_ptr<const EventBuffer> event) { Add(StampOf(event)); };
    }
    // Notifies under the lock: a waiting test may destroy the recorder as
    // soon as it sees the stamp.
    void Add(std::uint64_t stamp) {
        std::lock_guard lock(mutex_);
        stamps_.push_back(stamp);
        changed_.notify_all();
    }
    bool AwaitCount(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return stamps_.size() >= count; });
    }
    // Waits until `stamp` has been seen at least once.
    bool AwaitStamp(std::uint64_t stamp) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] {
            for (std::uint64_t seen : stamps_) {
                if (seen == stamp) {
                    return true;
                }
            }
            return false;
        });
    }
    std::vector<std::uint64_t> Stamps() const {
        std::lock_guard lock(mutex_);
        return stamps_;
    }
    std::size_t CountOf(std::uint64_t stamp) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (std::uint64_t seen : stamps_) {
            n += seen == stamp ? 1 : 0;
        }
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uint64_t> stamps_;
};

}  // namespace Zembrix::Kzp::Test
