#pragma once
#include <sys/stat.h>
#include <sys/types.h>

namespace Zembrix::Kzp::Test {

// Sets the process's file-mode creation mask for the object's lifetime, so
// that what the code under test creates (and the processes it starts
// inherit) meets that mask; the previous mask comes back at the end.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;
    ~ScopedUmask() { ::umask(previous_); }

private:
    mode_t previous_;
};

}  // namespace Zembrix::Kzp::Test
