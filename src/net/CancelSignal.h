#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace Zembrix::Kzp::Net {

// Cuts short the exchanges that a group of threads run through the sender,
// whichever layers lie between them and it: a thread that holds a CancelScope
// on a signal has each exchange the sender runs for it registered there, and
// Cancel ends those in flight and refuses every later one (they throw
// Net::Error of kind IOError, operation aborted, and are not retried).
// An owner of a long poll behind another module's API can thus end it on
// its own stop.
class CancelSignal {
public:
    void Cancel();
    bool IsCancelled() const;

    // Registers `cancel` to be run by Cancel while an exchange is in flight;
    // nothing (and nothing registered) once the signal has fired.
    std::optional<std::uint64_t> Enter(std::function<void()> cancel);
    void Leave(std::uint64_t ticket);

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::uint64_t next_ = 0;
    std::map<std::uint64_t, std::function<void()>> inFlight_;
};

// The calling thread's signal while the scope lives (scopes nest; the inner
// one counts).
class CancelScope {
public:
    explicit CancelScope(std::shared_ptr<CancelSignal> signal);
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

    // The calling thread's signal, or null.
    static CancelSignal* Current();

private:
    std::shared_ptr<CancelSignal> signal_;
    CancelSignal* previous_;
};

}  // namespace Zembrix::Kzp::Net
