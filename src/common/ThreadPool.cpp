#include "common/ThreadPool.h"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "logger/Log.h"

namespace Zembrix::Kzp {
namespace {
constexpr const char* channel = "ThreadPool";
}  // namespace

ThreadPool::ThreadPool(std::uint64_t n) : workGuard(boost::asio::make_work_guard(ioContext)) { AddThreads(n); }

ThreadPool::~ThreadPool() {
    try {
        if (!ioContext.stopped()) {
            ioContext.stop();
        }
        for (auto& thread : threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    } catch (const std::exception& e) {
        KZP_LOG(channel, error) << e.what();
    }
}

void ThreadPool::WorkerLoop() {
    // A worker runs the context once: an interrupt or a handler's exception
    // ends it, and it is not replaced.
    try {
        ioContext.run();
    } catch (const Interrupt&) {
    } catch (const std::exception& e) {
        KZP_LOG(channel, error) << "Uncaught thread exception: " << e.what();
    } catch (...) {
        KZP_LOG(channel, fatal) << "Uncaught thread exception";
    }
    std::lock_guard lock(mutex);
    exitedThreads.insert(std::this_thread::get_id());
}

void ThreadPool::AddThreads(std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
        std::thread worker([this] { WorkerLoop(); });
        {
            std::lock_guard lock(mutex);
            if (exitedThreads.empty()) {
                threads.push_back(std::move(worker));
            } else {
                const auto exited = *exitedThreads.begin();
                exitedThreads.erase(exitedThreads.begin());
                const auto slot = std::find_if(threads.begin(), threads.end(),
                                               [&](const std::thread& t) { return t.get_id() == exited; });
                if (slot != threads.end()) {
                    // It has left the context already, so this join does not wait for work.
                    std::swap(*slot, worker);
                    worker.join();
                } else {
                    // The new worker itself has already left (it took a queued interrupt).
                    worker.join();
                }
            }
        }
        ++threadCount;
    }
}

void ThreadPool::RemoveThreads(std::uint64_t n) {
    std::lock_guard lock(mutex);
    for (std::uint64_t posted = 0; posted <= n; ++posted) {
        if (threadCount == 0) {
            break;
        }
        boost::asio::post(ioContext, [] { throw Interrupt(); });
        --threadCount;
    }
}

}  // namespace Zembrix::Kzp
