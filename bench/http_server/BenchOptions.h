/*
 * Parses the benchmark servers' command line into Options and supplies the stop handshake they
 * share. Each server calls BlockStopSignals before it starts any worker thread, calls AnnouncePort
 * once it listens, and then parks its main thread in WaitForStopSignal until SIGINT or SIGTERM
 * arrives.
 */
#pragma once
// Command line and shutdown shared by the two benchmark servers.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace BenchServer {

struct Options {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
    int threads = 8;
    std::chrono::microseconds delay{0};
};

inline Options ParseOptions(int argc, char** argv) {
    Options options;
    // Arguments are taken as name/value pairs; a trailing name without a value is ignored, and an
    // unknown name prints the usage line and exits with status 2.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--address") {
            options.address = value;
        } else if (name == "--port") {
            // atoi yields 0 for text that is not a number, and port 0 asks the system for any free
            // port.
            options.port = static_cast<std::uint16_t>(std::atoi(value));
        } else if (name == "--threads") {
            options.threads = std::atoi(value);
        } else if (name == "--delay-us") {
            options.delay = std::chrono::microseconds(std::atoi(value));
        } else {
            std::fprintf(stderr, "usage: %s [--address A] [--port P] [--threads N] [--delay-us D]\n", argv[0]);
            std::exit(2);
        }
    }
    return options;
}

// Blocks SIGINT and SIGTERM before any worker exists, so that only the main
// thread receives them in WaitForStopSignal.
inline sigset_t BlockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

inline void WaitForStopSignal(const sigset_t& set) {
    int signal = 0;
    sigwait(&set, &signal);
}

inline void AnnouncePort(unsigned port) {
    std::printf("port %u\n", port);
    // Flushed immediately, so a process reading this output over a pipe sees the port without
    // waiting for exit.
    std::fflush(stdout);
}

constexpr const char* Body = "Hello, world!\n";

}  // namespace BenchServer
