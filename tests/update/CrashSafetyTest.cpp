#include <ostream>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "UpdateTestSupport.h"
#include "logger/Logger.h"
#include "update/UpdateStateManager.h"

using namespace Zembrix::Kzp;
using namespace Zembrix::Kzp::RemInst;

namespace support = Zembrix::Kzp::Test;

namespace {

UpdateRequest Install(std::set<std::string> names) {
    UpdateRequest request;
    request.type = UpdateRequest::Type::components_update;
    request.ToInstall = std::move(names);
    return request;
}

// A child process that enqueues the agent's {install c} on top of a waiting
// {install a, install b} is killed with SIGKILL while held at `gateText`.
// Consolidation deletes the waiting row and writes the united one; the
// database must come back with either the whole change or none of it.
struct KillCase {
    const char* name;
    const char* gateText;
    std::vector<std::string> queue;
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class KilledEnqueue : public ::testing::TestWithParam<KillCase> {};

TEST_P(KilledEnqueue, LeavesTheOldOrTheNewStateNeverAMix) {
    support::ScratchDir dir;
    const std::string path = (dir / "update_state.sqlite").string();
    {
        UpdateStateManager manager(path);
        manager.SetComponents({{"a", ComponentState::not_installed},
                               {"b", ComponentState::not_installed},
                               {"c", ComponentState::not_installed}});
        ASSERT_EQ(manager.EnqueueUpdateRequest(Install({"a", "b"})), UpdateRequestEnqueueResult::accepted);
    }
    ASSERT_EQ(support::DumpQueue(path),
              (std::vector<std::string>{"1 enqueued components_update agent install:a install:b"}));

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        close(ready[0]);
        Logger::Get().SetSeverityLevel(trace);
        support::LogGate gate(GetParam().gateText);
        std::thread signal([&] {
            gate.Reached().wait();
            const char byte = 1;
            (void)!write(ready[1], &byte, 1);
        });
        signal.detach();
        UpdateStateManager manager(path);
        manager.EnqueueUpdateRequest(Install({"c"}));
        // Not reached while the gate holds the enqueue.
        _exit(3);
    }
    close(ready[1]);
    pollfd fd{ready[0], POLLIN, 0};
    const bool held = poll(&fd, 1, 30000) == 1;
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(ready[0]);
    ASSERT_TRUE(held) << "the child never reached the gate";
    ASSERT_TRUE(WIFSIGNALED(status));

    // Opening replays the journal the killed process left behind.
    UpdateStateManager reopened(path);
    EXPECT_EQ(support::DumpQueue(path), GetParam().queue);
    const auto waiting = reopened.PeekUpdateRequest();
    ASSERT_TRUE(waiting.has_value());
}

const KillCase kKillCases[] = {
    // Old row deleted and the united row written, not yet committed.
    {"BeforeCommit", "EnqueueComponentsUpdateRequest() finished.",
     {"1 enqueued components_update agent install:a install:b"}},
    {"AfterCommit", "Result: accepted", {"2 enqueued components_update agent install:a install:b install:c"}},
};

INSTANTIATE_TEST_SUITE_P(Points, KilledEnqueue, ::testing::ValuesIn(kKillCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
