#include "net/CancelSignal.h"

#include <utility>

namespace Zembrix::Kzp::Net {

namespace {
thread_local CancelSignal* tCurrent = nullptr;
}  // namespace

void CancelSignal::Cancel() {
    // Under the lock: Leave waits for it, so no exchange's session is gone
    // while its cancel runs. A session's cancel only posts to its context.
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    for (auto& [ticket, cancel] : inFlight_) {
        cancel();
    }
}

bool CancelSignal::IsCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

std::optional<std::uint64_t> CancelSignal::Enter(std::function<void()> cancel) {
    std::lock_guard lock(mutex_);
    if (cancelled_) {
        return std::nullopt;
    }
    const std::uint64_t ticket = next_++;
    inFlight_.emplace(ticket, std::move(cancel));
    return ticket;
}

void CancelSignal::Leave(std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    inFlight_.erase(ticket);
}

CancelScope::CancelScope(std::shared_ptr<CancelSignal> signal) : signal_(std::move(signal)), previous_(tCurrent) {
    tCurrent = signal_.get();
}

CancelScope::~CancelScope() { tCurrent = previous_; }

CancelSignal* CancelScope::Current() { return tCurrent; }

}  // namespace Zembrix::Kzp::Net
