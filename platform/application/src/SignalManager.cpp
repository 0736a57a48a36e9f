/*
 * Serves bound signals on a thread that runs a Boost.Asio io_context. Bind adds each signal to a
 * signal_set and records its handler and follow-up, and StartWaiting queues one asynchronous wait
 * that re-arms itself after each delivery. StartThread runs the io_context, Cleanup stops it,
 * joins the thread and clears the set, and the fork calls pass straight to the io_context.
 */
#include "application/SignalManager.h"

#include <map>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

namespace Zembrix::Kzp::Application {

struct SignalManager::Impl {
    boost::asio::io_context io;
    boost::asio::signal_set signals{io};
    std::map<int, std::pair<Handler, FollowUp>> actions;
    std::thread thread;
    bool cleanedUp = false;

    void Arm() {
        signals.async_wait([this](const boost::system::error_code& ec, int signal) {
            // An error ends the chain of waits, because this path returns without arming again.
            if (ec) {
                return;  // cancelled by the clean-up
            }
            if (auto it = actions.find(signal); it != actions.end()) {
                // The follow-up runs only when a handler is set and returns true; an empty handler
                // ignores the signal, but the wait is still re-armed.
                if (it->second.first && it->second.first() && it->second.second) {
                    it->second.second();
                }
            }
            Arm();
        });
    }
};

SignalManager::SignalManager() : impl_(std::make_unique<Impl>()) {}

SignalManager::~SignalManager() { Cleanup(); }

bool SignalManager::Bind(int signal, Handler handler, FollowUp followUp, std::error_code& ec) {
    boost::system::error_code bec;
    impl_->signals.add(signal, bec);
    if (bec) {
        ec = std::error_code(bec.value(), std::system_category());
        return false;
    }
    impl_->actions[signal] = {std::move(handler), std::move(followUp)};
    return true;
}

void SignalManager::StartWaiting() { impl_->Arm(); }

void SignalManager::StartThread() {
    // A second start, or a start after Cleanup, does nothing.
    if (impl_->thread.joinable() || impl_->cleanedUp) {
        return;
    }
    impl_->thread = std::thread([this] {
        // The work guard keeps run() from returning while no wait is pending, so the thread lives
        // until io.stop.
        auto work = boost::asio::make_work_guard(impl_->io);
        impl_->io.run();
    });
}

void SignalManager::Cleanup() {
    if (impl_->cleanedUp) {
        return;
    }
    impl_->cleanedUp = true;
    // Stopping first makes run() return, so the join below does not wait on a thread with work
    // still pending.
    impl_->io.stop();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
    // Removing a signal from the set restores its default disposition.
    boost::system::error_code ignored;
    impl_->signals.clear(ignored);
}

void SignalManager::ForkPrepare() { impl_->io.notify_fork(boost::asio::execution_context::fork_prepare); }
void SignalManager::ForkParent() { impl_->io.notify_fork(boost::asio::execution_context::fork_parent); }
void SignalManager::ForkChild() { impl_->io.notify_fork(boost::asio::execution_context::fork_child); }

}  // namespace Zembrix::Kzp::Application
