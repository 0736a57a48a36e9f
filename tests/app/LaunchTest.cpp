/*
 * Tests the launch layer: `RunForeground` runs a body while the process's stop signals are routed
 * to the context's termination handler, then restores the default handlers; `Driver::ExitStatus`
 * maps a launch outcome to a process exit status. One test also shows that only one context can
 * exist at a time.
 */
#include <signal.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "application/Context.h"
#include "application/Launch.h"
#include "app/Driver.h"

namespace Zembrix::Kzp::Application {
namespace Driver = ::Zembrix::Kzp::Driver;
namespace {

// Reads the signal's current action without changing it and compares its handler with `expected`.
bool Disposition(int signal, void (*expected)(int)) {
    struct sigaction current {};
    ::sigaction(signal, nullptr, &current);
    return current.sa_handler == expected;
}

TEST(Launch, ForegroundServesEveryStopSignalOnItsThreadAndRestoresDefaults) {
    std::error_code ec;
    auto context = Context::Create(ec);
    ASSERT_TRUE(context);
    std::atomic<int> stops{0};
    // Counts each handled signal; returning true lets the handler run again for the next signal.
    context->SetTerminationHandler([&] {
        ++stops;
        return true;
    });
    const auto result = RunForeground(
        [&] {
            // Sends each stop signal to this process and waits up to 5000 × 1 ms for the handler
            // to count it before sending the next, so every signal is counted separately.
            for (int signal : {SIGTERM, SIGINT, SIGABRT}) {
                const int before = stops.load();
                ::kill(::getpid(), signal);
                for (int i = 0; i < 5000 && stops.load() == before; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            return 7;
        },
        *context, ec);
    EXPECT_TRUE(result.ran);
    EXPECT_EQ(result.status, 7);
    EXPECT_EQ(stops.load(), 3);
    EXPECT_TRUE(context->IsStopped());
    EXPECT_FALSE(ec);
    // Once the run has returned, every stop signal is back at its default action.
    for (int signal : {SIGTERM, SIGINT, SIGABRT}) {
        EXPECT_TRUE(Disposition(signal, SIG_DFL)) << signal;
    }
}

TEST(Launch, AnErrorOnEntryRefusesToRun) {
    std::error_code ec;
    auto context = Context::Create(ec);
    ASSERT_TRUE(context);
    context->SetTerminationHandler([] { return true; });
    // An error already set on entry makes RunForeground refuse: the body never runs and no handler
    // is installed.
    ec = std::make_error_code(std::errc::device_or_resource_busy);
    bool ran = false;
    const auto result = RunForeground([&] { return ran = true, 0; }, *context, ec);
    EXPECT_FALSE(result.ran);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(Disposition(SIGTERM, SIG_DFL));
}

// What main returns for each outcome of the launch.
TEST(Launch, ExitStatusOfEachOutcome) {
    const struct {
        LaunchResult result;
        int status;
    } cases[] = {
        {{true, 0}, 0},
        {{true, 1}, 255},
        {{true, -3}, 255},
        // Refused: no application context, or the stop signals not bound.
        {{false, 0}, 255},
        {{false, 7}, 255},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Driver::ExitStatus(c.result), c.status) << c.result.ran << " " << c.result.status;
    }
}

TEST(Launch, ASecondContextCannotBeCreated) {
    std::error_code ec;
    auto first = Context::Create(ec);
    ASSERT_TRUE(first);
    std::error_code second;
    // While `first` is alive, a second Create returns nothing and sets its error code.
    EXPECT_FALSE(Context::Create(second));
    EXPECT_TRUE(second);
}

}  // namespace
}  // namespace Zembrix::Kzp::Application
