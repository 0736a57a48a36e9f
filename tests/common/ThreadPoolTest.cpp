/*
 * Tests the worker pool through its public io context, where posted handlers run on pool threads.
 * Live workers are counted by posting handlers that block until released. ExpectLiveWorkers gives
 * each handler its own shared reference to one State, so blocked handlers can still reach it after
 * the function returns. The tests cover adding workers after work is queued, how RemoveThreads
 * counts, a throwing handler that ends only its own worker and is logged, and queued work being
 * dropped when the pool is destroyed.
 */
#include "common/ThreadPool.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "LogCapture.h"

using namespace Zembrix::Kzp;
namespace KzpTest = Zembrix::Kzp::Test;
using namespace std::chrono_literals;

namespace {

constexpr auto patience = 10s;  // upper bound for things that happen at once

// Checks that exactly `expected` workers take handlers: that many blockers run
// at the same time, and one more handler waits until they are released.
void ExpectLiveWorkers(ThreadPool& pool, int expected) {
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        int started = 0;
        bool released = false;
        bool extraRan = false;
    };
    auto state = std::make_shared<State>();
    for (int i = 0; i < expected; ++i) {
        boost::asio::post(pool.ioContext, [state] {
            std::unique_lock lock(state->mutex);
            ++state->started;
            state->cv.notify_all();
            // Each blocker holds its worker until released, so that worker cannot take the extra
            // handler.
            state->cv.wait(lock, [&] { return state->released; });
        });
    }
    std::unique_lock lock(state->mutex);
    EXPECT_TRUE(state->cv.wait_for(lock, patience, [&] { return state->started == expected; }))
        << "only " << state->started << " of " << expected << " workers took a handler";
    lock.unlock();
    boost::asio::post(pool.ioContext, [state] {
        std::lock_guard guard(state->mutex);
        state->extraRan = true;
        state->cv.notify_all();
    });
    // The fixed pause gives any spare worker time to run the extra handler; if it ran, there are
    // more workers than expected.
    std::this_thread::sleep_for(100ms);
    lock.lock();
    EXPECT_FALSE(state->extraRan) << "more than " << expected << " workers are live";
    state->released = true;
    state->cv.notify_all();
    // With no workers, the extra handler cannot run, so waiting would only time out; it stays
    // queued and runs on a later worker.
    if (expected > 0) {
        EXPECT_TRUE(state->cv.wait_for(lock, patience, [&] { return state->extraRan; }));
    }
}

// Polls every millisecond until the line appears or patience runs out.
bool WaitForLog(const KzpTest::LogCapture& log, const std::string& channel, SeverityLevel severity,
                const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (log.Has(channel, severity, text)) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST(ThreadPool, WorkPostedWithoutWorkersWaitsForTheFirstWorker) {
    // With zero threads, post only queues the handler.
    ThreadPool pool(0);
    auto ran = std::make_shared<std::atomic<bool>>(false);
    boost::asio::post(pool.ioContext, [ran] { *ran = true; });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(*ran);
    pool.AddThreads(1);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!*ran && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(*ran);
    ExpectLiveWorkers(pool, 1);
}

// RemoveThreads(n) ends n + 1 workers, capped at the count: 4 to 3 with 0, 3 to 1 with 1, and 1 to
// 0 with 5.
TEST(ThreadPool, RemoveThreadsRemovesOneMoreThanAskedAndNeverMoreThanCounted) {
    ThreadPool pool(4);
    ExpectLiveWorkers(pool, 4);
    pool.RemoveThreads(0);
    ExpectLiveWorkers(pool, 3);
    pool.RemoveThreads(1);
    ExpectLiveWorkers(pool, 1);
    pool.RemoveThreads(5);
    ExpectLiveWorkers(pool, 0);
    pool.RemoveThreads(3);  // nothing is counted any more: nothing is posted
    pool.AddThreads(3);     // reuses the departed workers' slots
    ExpectLiveWorkers(pool, 3);
    pool.AddThreads(2);
    ExpectLiveWorkers(pool, 5);
}

TEST(ThreadPool, ThrowingHandlerEndsOnlyItsWorkerAndIsLogged) {
    KzpTest::LogCapture log;
    ThreadPool pool(3);
    // The worker that ran the throwing handler ends, so 3 - 1 = 2 remain.
    boost::asio::post(pool.ioContext, [] { throw std::runtime_error("boom"); });
    EXPECT_TRUE(WaitForLog(log, "ThreadPool", error, "Uncaught thread exception: boom")) << log.AllText();
    ExpectLiveWorkers(pool, 2);

    // An exception that is not a std::exception is logged as fatal without a message text.
    boost::asio::post(pool.ioContext, [] { throw 42; });
    EXPECT_TRUE(WaitForLog(log, "ThreadPool", fatal, "Uncaught thread exception")) << log.AllText();
    ExpectLiveWorkers(pool, 1);
    EXPECT_FALSE(log.Contains("Interrupted")) << log.AllText();

    // Three are still counted, so three interrupts are posted for one live
    // worker; the two surplus ones end the next two workers that are added.
    pool.RemoveThreads(7);
    ExpectLiveWorkers(pool, 0);
    pool.AddThreads(2);
    ExpectLiveWorkers(pool, 0);
    pool.AddThreads(1);
    ExpectLiveWorkers(pool, 1);
}

// The first handler keeps the only worker busy until the io context stops, so the second is still
// queued at destruction and must not run.
TEST(ThreadPool, QueuedHandlersDoNotRunAfterDestruction) {
    auto pool = std::make_unique<ThreadPool>(1);
    auto queuedRan = std::make_shared<std::atomic<bool>>(false);
    auto busy = std::make_shared<std::atomic<bool>>(false);
    ThreadPool* raw = pool.get();
    boost::asio::post(raw->ioContext, [raw, busy] {
        *busy = true;
        while (!raw->ioContext.stopped()) {
            std::this_thread::sleep_for(1ms);
        }
    });
    boost::asio::post(raw->ioContext, [queuedRan] { *queuedRan = true; });
    // Waiting for busy makes sure the worker has started the first handler before the pool is
    // reset.
    while (!*busy) {
        std::this_thread::sleep_for(1ms);
    }
    pool.reset();
    EXPECT_FALSE(*queuedRan);
}

}  // namespace
