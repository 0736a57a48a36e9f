#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <system_error>

namespace Zembrix::Kzp::Application {

// The process-wide application context: what the launch needs to know about
// the application it runs, above all how to ask it to stop.
class Context {
public:
    // Returns true when the application accepted the stop request.
    using TerminationHandler = std::function<bool()>;

    // Creates the one context of the process. A second creation fails with
    // `ec` set and returns nullptr.
    static std::shared_ptr<Context> Create(std::error_code& ec);

    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context();

    void SetTerminationHandler(TerminationHandler handler) { terminationHandler_ = std::move(handler); }
    const TerminationHandler& GetTerminationHandler() const noexcept { return terminationHandler_; }
    bool HasTerminationHandler() const noexcept { return static_cast<bool>(terminationHandler_); }

    // Set once a termination handler has accepted a stop request.
    void MarkStopped() noexcept { stopped_.store(true); }
    bool IsStopped() const noexcept { return stopped_.load(); }

private:
    Context() = default;

    TerminationHandler terminationHandler_;
    std::atomic<bool> stopped_{false};
};

}  // namespace Zembrix::Kzp::Application
