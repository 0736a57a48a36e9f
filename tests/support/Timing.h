#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace Zembrix::Kzp::Test {

// ThreadSanitizer makes every thread's exit cost a shadow-memory release
// under one global lock; a stop that joins a pool of eight threads can take a
// second on a busy two-core machine. AddressSanitizer slows every allocation
// and thread start less, but still measurably. Bounds on how promptly
// something stops are scaled by this factor so they keep catching real hangs
// there without failing on a slow machine.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerSlowdown = 3;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kSanitizerSlowdown = 2;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

// The bound for "ends within `d`" in the current build.
template <class Rep, class Period>
constexpr auto PromptWithin(std::chrono::duration<Rep, Period> d) {
    return d * kSanitizerSlowdown;
}

// Polls (real time, every `poll`) until `done` holds; false when `timeout`
// passed first.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace Zembrix::Kzp::Test
