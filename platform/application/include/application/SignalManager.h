#pragma once
#include <functional>
#include <memory>
#include <system_error>

namespace Zembrix::Kzp::Application {

// Serves stop signals on a thread of its own: every arrival of a bound
// signal calls its handler there, and when the handler returns true, the
// follow-up action. The wait is set up again after each signal, so every
// later signal is served too.
class SignalManager {
public:
    using Handler = std::function<bool()>;
    using FollowUp = std::function<void()>;

    SignalManager();
    SignalManager(const SignalManager&) = delete;
    SignalManager& operator=(const SignalManager&) = delete;
    // Runs Cleanup().
    ~SignalManager();

    // Adds `signal` to the set. On failure `ec` is set and false returned.
    bool Bind(int signal, Handler handler, FollowUp followUp, std::error_code& ec);
    // Arms the wait for the bound signals; signals that arrive before the
    // thread runs are served once it does.
    void StartWaiting();
    // Starts the signal thread.
    void StartThread();
    // Stops the thread, waits for it and restores the default disposition of
    // every bound signal. Later calls do nothing.
    void Cleanup();

    // Keep the signal machinery valid across fork(): call Prepare before,
    // then Parent or Child in the process concerned.
    void ForkPrepare();
    void ForkParent();
    void ForkChild();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Zembrix::Kzp::Application
