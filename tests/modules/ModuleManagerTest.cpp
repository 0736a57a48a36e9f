/*
 * Drives ModuleManager through full lifecycles and compares the journal of calls with the expected
 * order. StartAllModules runs Initialize on every module in registration order, then Start.
 * Destroy runs Finish and Finalize in reverse order before modules are deleted through the
 * registry. Failures, Stop calls and exceptions cut these passes short, as the case table sets
 * out. When a holder still points at a module being finalized, or a finalized module still owns
 * interfaces, teardown fails and the registry is only forgotten, so those tests delete the records
 * themselves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FakeModules.h"
#include "modules/InterfacePtr.h"
#include "modules/ModuleException.h"
#include "modules/ModuleManager.h"
#include "modules/ModuleRegistry.h"

namespace Zembrix::Kzp::Test {
namespace {

using Entries = std::vector<std::string>;

// The journal with the final deletions, whose order follows the registry's
// key order rather than the lifecycle, sorted by name.
Entries LifecycleJournal() {
    Entries entries = Journal::Get().Entries();
    auto tail = entries.end();
    // Walks back over only the trailing run of .Delete entries. Deletions interleaved earlier, as
    // in the finalize pass after a failed Initialize, keep their order.
    while (tail != entries.begin() && std::prev(tail)->ends_with(".Delete")) {
        --tail;
    }
    std::sort(tail, entries.end());
    return entries;
}

// One scenario: the script arms the fakes before the start. startError is the prefix the start's
// exception text must begin with, empty when no exception is expected. started lists the modules
// that end up started, and journal is the full expected call order.
struct LifecycleCase {
    const char* label;
    std::function<void(ModuleManager&, FakeModule&, FakeModule&, FakeModule&)> script;
    std::string startError;
    std::string started;  // names of the modules marked started
    Entries journal;
};

void PrintTo(const LifecycleCase& c, std::ostream* os) {
    *os << c.label;
}

const LifecycleCase kLifecycleCases[] = {
    {"Normal",
     [](ModuleManager&, FakeModule&, FakeModule&, FakeModule&) {},
     "",
     "ABC",
     {"A.Initialize", "B.Initialize", "C.Initialize", "A.Start", "B.Start", "C.Start", "C.Finish", "B.Finish",
      "A.Finish", "C.Finalize", "B.Finalize", "A.Finalize", "A.Delete", "B.Delete", "C.Delete"}},
    {"InitializeReturnsFalse",
     [](ModuleManager&, FakeModule&, FakeModule& b, FakeModule&) {
         // B's false return ends the initialize pass, so C is never initialized. Only A is
         // finished and finalized.
         b.onInitialize = [](const ModuleDispatcher&) { return false; };
     },
     "Failed to initialize module ",
     "",
     // Never-initialized modules are deleted in the finalize pass, unfinalized.
     {"A.Initialize", "B.Initialize", "A.Finish", "C.Delete", "B.Delete", "A.Finalize", "A.Delete"}},
    {"StartThrows",
     [](ModuleManager&, FakeModule&, FakeModule& b, FakeModule&) {
         // The exception leaves StartAllModules; A stays started, C's Start is skipped, and all
         // three are still finished and finalized because all were initialized.
         b.onStart = [](const ModuleDispatcher&) { throw std::runtime_error("start failed"); };
     },
     "start failed",
     "A",
     {"A.Initialize", "B.Initialize", "C.Initialize", "A.Start", "B.Start", "C.Finish", "B.Finish", "A.Finish",
      "C.Finalize", "B.Finalize", "A.Finalize", "A.Delete", "B.Delete", "C.Delete"}},
    {"StopDuringStart",
     [](ModuleManager& manager, FakeModule&, FakeModule& b, FakeModule&) {
         // B's Start completes, so B counts as started, but C's Start is skipped and the start
         // reports no error.
         b.onStart = [&manager](const ModuleDispatcher&) { manager.Stop(); };
     },
     "",
     "AB",
     {"A.Initialize", "B.Initialize", "C.Initialize", "A.Start", "B.Start", "C.Finish", "B.Finish", "A.Finish",
      "C.Finalize", "B.Finalize", "A.Finalize", "A.Delete", "B.Delete", "C.Delete"}},
    {"StopDuringInitialize",
     [](ModuleManager& manager, FakeModule&, FakeModule& b, FakeModule&) {
         // A stop during the initialize pass does not cut that pass short: C is still initialized,
         // but no Start runs.
         b.onInitialize = [&manager](const ModuleDispatcher&) {
             manager.Stop();
             return true;
         };
     },
     "",
     "",
     {"A.Initialize", "B.Initialize", "C.Initialize", "C.Finish", "B.Finish", "A.Finish", "C.Finalize",
      "B.Finalize", "A.Finalize", "A.Delete", "B.Delete", "C.Delete"}},
};

class LifecycleTest : public ::testing::TestWithParam<LifecycleCase> {
protected:
    void SetUp() override { Journal::Get().Clear(); }
};

TEST_P(LifecycleTest, RunsPassesInOrderAndTearsDown) {
    const LifecycleCase& c = GetParam();
    ModuleManager manager;
    FakeModule& a = AddFake<1>("A");
    FakeModule& b = AddFake<2>("B");
    FakeModule& c3 = AddFake<3>("C");
    // The script runs after all three fakes exist, so it can set their callbacks before the start.
    c.script(manager, a, b, c3);

    std::string error;
    try {
        manager.StartAllModules();
    } catch (const std::exception& e) {
        error = e.what();
    }
    // Both checks are needed, because any text starts with an empty prefix; the second check makes
    // sure no error occurred when none is expected.
    EXPECT_TRUE(error.starts_with(c.startError) && (c.startError.empty() == error.empty())) << error;
    std::string started;
    for (FakeModule* module : {&a, &b, &c3}) {
        if (module->IsStarted()) {
            started += module->name;
        }
    }
    EXPECT_EQ(started, c.started);

    // Teardown must succeed after every case, including failed starts.
    EXPECT_NO_THROW(manager.Destroy());
    EXPECT_EQ(LifecycleJournal(), c.journal);
    EXPECT_TRUE(ModuleRegistry::Get().GetRegisteredModules().empty());

    // A second Destroy must neither throw nor call into any module.
    Journal::Get().Clear();
    EXPECT_NO_THROW(manager.Destroy());
    EXPECT_TRUE(Journal::Get().Entries().empty());
}

INSTANTIATE_TEST_SUITE_P(Manager, LifecycleTest, ::testing::ValuesIn(kLifecycleCases),
                         [](const auto& info) { return std::string(info.param.label); });

// A holder left behind fails teardown's checks. The registry is then only
// forgotten: no module is deleted and later lookups fail.
struct LeftHolderCase {
    const char* label;
    // When true, Early's Start keeps a holder on Late. When false, Late's Start keeps a holder on
    // Early that Late owns.
    bool earlierHoldsLater;
    std::string expected;
};

void PrintTo(const LeftHolderCase& c, std::ostream* os) {
    *os << c.label;
}

class LeftHolderTest : public ::testing::TestWithParam<LeftHolderCase> {
protected:
    void SetUp() override { Journal::Get().Clear(); }
};

TEST_P(LeftHolderTest, TeardownFailsAndForgetsModules) {
    const LeftHolderCase& c = GetParam();
    // The records are read before the start, because a failed teardown forgets them without
    // deleting and the test must delete them itself.
    std::vector<const ModuleInfo*> records;
    // The holders outlive the manager's scope so they can be released before the records, and the
    // fakes with them, are deleted.
    InterfacePtr<FirstInterface> onEarly;
    InterfacePtr<SecondInterface> onLate;
    {
        ModuleManager manager;
        FakeModule& early = AddFake<1, FirstInterface>("Early");
        FakeModule& late = AddFake<2, SecondInterface>("Late");
        if (c.earlierHoldsLater) {
            early.onStart = [&](const ModuleDispatcher& d) { onLate = d.GetInterface<SecondInterface>(); };
        } else {
            late.onStart = [&](const ModuleDispatcher& d) { onEarly = d.GetInterface<FirstInterface>(); };
        }
        for (const TypeKey& key : ModuleRegistry::Get().GetModulesRegistrationOrder()) {
            records.push_back(ModuleRegistry::Get().GetModule(key));
        }
        manager.StartAllModules();

        try {
            manager.Destroy();
            FAIL() << "teardown passed its checks";
        } catch (const ModuleException& e) {
            // Both messages name Late, which is registered last and so is torn down first.
            EXPECT_EQ(e.what(), c.expected);
        }
        for (const std::string& entry : Journal::Get().Entries()) {
            EXPECT_FALSE(entry.ends_with(".Delete")) << entry;
        }
        EXPECT_TRUE(ModuleRegistry::Get().GetRegisteredModules().empty());
        // With the registry forgotten, a lookup through the manager throws, instead of returning
        // empty as it does when nothing offers the interface.
        EXPECT_THROW(manager.GetModule<FirstInterface>(), ModuleException);
        EXPECT_NO_THROW(manager.Destroy());
    }
    onEarly.Reset();
    onLate.Reset();
    for (const ModuleInfo* record : records) {
        delete record;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Manager, LeftHolderTest,
    ::testing::Values(
        LeftHolderCase{"EarlierHoldsLater", true,
                       "Module 'Late' is about to be finalized but still referenced in 1 place(s)."},
        LeftHolderCase{"LaterOwnsHolderOnEarlier", false,
                       "Module 'Late' is finalized but still owns 1 interface(s) to other modules."}),
    [](const auto& info) { return std::string(info.param.label); });

// The manager's destructor runs the same teardown but does not throw out of it; it writes the
// failure to stderr after Error:.
TEST(ModuleManagerTest, DestructorReportsTeardownFailureOnErrorStream) {
    Journal::Get().Clear();
    const ModuleInfo* record = nullptr;
    InterfacePtr<FirstInterface> left;
    ::testing::internal::CaptureStderr();
    {
        ModuleManager manager;
        FakeModule& module = AddFake<1, FirstInterface>("Held");
        record = ModuleRegistry::Get().GetModule(KeyOf<FakeKey<1, FirstInterface>>());
        manager.StartAllModules();
        // The holder is made after the start and has no owner, so only Held's reference count
        // makes teardown fail.
        left = InterfacePtr<FirstInterface>(ModulePtr(&module), nullptr);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Error: Module 'Held' is about to be finalized but still referenced in 1 place(s).\n");
    left.Reset();
    delete record;
}

// A module whose Initialize starts a worker that only its Finish ends, behind
// a module whose Start waits until a stop is requested: teardown must finish
// and wait for the never-started module instead of blocking on its deletion.
TEST(ModuleManagerTest, StopDuringEarlierStartDoesNotHangTeardown) {
    Journal::Get().Clear();
    std::mutex mutex;
    std::condition_variable cv;
    bool workerMayEnd = false;
    std::promise<void> linkWaiting;

    ModuleManager manager;
    FakeModule& link = AddFake<1>("Link");
    FakeModule& settings = AddFake<2>("Settings");
    // Link's Start returns only once a stop is requested, so the start pass stays inside Link
    // while Settings is initialized but not started.
    link.onStart = [&](const ModuleDispatcher& d) {
        // Tells the stopper that Link is inside Start, so the stop lands in the start pass rather
        // than before it.
        linkWaiting.set_value();
        while (!d.IsStopped()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    auto endWorker = [&] {
        std::lock_guard lock(mutex);
        workerMayEnd = true;
        cv.notify_all();
    };
    // The worker ends only after endWorker runs, and the test makes Settings' Finish call it.
    settings.onInitialize = [&](const ModuleDispatcher&) {
        settings.AddAsyncTask(std::async(std::launch::async, [&] {
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return workerMayEnd; });
        }));
        return true;
    };
    settings.onFinish = endWorker;

    // Stop comes from another thread because Link's Start never returns by itself.
    std::thread stopper([&] {
        linkWaiting.get_future().wait();
        manager.Stop();
    });
    manager.StartAllModules();
    stopper.join();
    EXPECT_TRUE(link.IsStarted());
    EXPECT_FALSE(settings.IsStarted());

    // Teardown runs on its own thread with a ten-second limit, so a hang shows as a failure
    // instead of blocking the test.
    auto teardown = std::async(std::launch::async, [&] { manager.Destroy(); });
    if (teardown.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        endWorker();  // let the test end instead of hanging
        // Waits for the now-unblocked teardown before failing, since a future from std::async
        // blocks in its destructor anyway.
        teardown.get();
        FAIL() << "teardown waited for a worker that only Finish ends";
    }
    EXPECT_NO_THROW(teardown.get());
    EXPECT_TRUE(ModuleRegistry::Get().GetRegisteredModules().empty());
    const Entries journal = LifecycleJournal();
    // Settings is finished although it never started, which ends its worker before its Finalize
    // and deletion.
    EXPECT_EQ(journal, (Entries{"Link.Initialize", "Settings.Initialize", "Link.Start", "Settings.Finish", "Link.Finish",
                                "Settings.Finalize", "Link.Finalize", "Link.Delete", "Settings.Delete"}));
}

}  // namespace
}  // namespace Zembrix::Kzp::Test
