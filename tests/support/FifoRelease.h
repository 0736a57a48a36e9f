#pragma once
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>

namespace Zembrix::Kzp::Test {

// Runs `action` on a thread of its own; true when it ended by itself within
// `bound`. Code that opens a FIFO waits for the other end, and a read of it
// for its writers to go: past the bound, the FIFO is opened and closed from
// here, with SIGPIPE ignored, until the action has ended, so that a test of
// code that blocks on a FIFO fails instead of hanging. An exception of the
// action passes on to the caller.
template <typename Action>
bool EndsWithoutFifoPeer(const std::string& fifo, Action&& action,
                         std::chrono::seconds bound = std::chrono::seconds(30)) {
    auto run = std::async(std::launch::async, std::forward<Action>(action));
    if (run.wait_for(bound) == std::future_status::ready) {
        run.get();
        return true;
    }
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    while (run.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
        }
    }
    ::sigaction(SIGPIPE, &previous, nullptr);
    run.get();
    return false;
}

}  // namespace Zembrix::Kzp::Test
