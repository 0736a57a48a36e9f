#pragma once

#include <chrono>

namespace Zembrix::Kzp::Test {

// ThreadSanitizer makes every thread's exit cost a shadow-memory release
// under one global lock; a stop that joins a pool of eight threads can take a
// second on a busy two-core machine. Bounds on how promptly something stops
// are scaled by this factor so they keep catching real hangs there too.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerSlowdown = 3;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

// The bound for "ends within `d`" in the current build.
template <class Rep, class Period>
constexpr auto PromptWithin(std::chrono::duration<Rep, Period> d) {
    return d * kSanitizerSlowdown;
}

}  // namespace Zembrix::Kzp::Test
