#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace Zembrix::Kzp {

// Worker threads that all run one I/O context. The owner posts handlers to
// `ioContext` (or builds strands on it); handlers run on any worker, several
// at once, in no guaranteed order.
class ThreadPool {
public:
    // Thrown by the handlers that RemoveThreads() posts.
    class Interrupt : public std::runtime_error {
    public:
        Interrupt() : std::runtime_error("Interrupted") {}
    };

    explicit ThreadPool(std::uint64_t n);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Starts `n` more workers; a worker that has left gives up its slot.
    void AddThreads(std::uint64_t n);
    // Tells up to n + 1 workers (never more than are counted) to leave;
    // returns without waiting for them.
    void RemoveThreads(std::uint64_t n);

    boost::asio::io_context ioContext;

private:
    void WorkerLoop();

    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> workGuard;
    std::vector<std::thread> threads;
    std::set<std::thread::id> exitedThreads;
    std::atomic<std::uint64_t> threadCount{0};
    std::mutex mutex;
};

}  // namespace Zembrix::Kzp
