/*
 * Registers the event machine as one module under two interfaces and checks it through the module
 * manager. Both interface lookups must give one object that delivers a posted event and reports
 * one queue. Teardown with a subscriber left must throw a logic_error, after which the test
 * unsubscribes and deletes the registry record itself. Captured log lines show when creation and
 * finalisation ran.
 */
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "EventTestSupport.h"
#include "LogCapture.h"
#include "events/EventMachine.h"
#include "modules/ModuleManager.h"
#include "modules/ModuleRegistry.h"
#include "modules/RegisterModule.h"

namespace Zembrix::Kzp::Test {
namespace {

using MachineKey = RegisterModule<>::ModuleFromFunc<&Em::CreateEventMachine>;

// The agent's registration row of the bus.
void RegisterEventMachine() {
    RegisterModule<>("EventMachine")
        .Implements<Em::EventMachineDiagnosticInterface>()
        .Implements<Em::EventMachineInterface>()
        .CreateFromFunc<&Em::CreateEventMachine>();
}

TEST(EventMachineModule, BothInterfacesLeadToTheOneRegisteredMachine) {
    LogCapture log;
    ModuleManager manager;
    RegisterEventMachine();
    const ModuleInfo* record = ModuleRegistry::Get().GetModule(KeyOf<MachineKey>());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->name, "EventMachine");
    // The creation lines are present right after registration, before StartAllModules: the machine
    // is built when its row is registered.
    EXPECT_TRUE(log.Has("EventMachine", debug, "CreateEventMachine() started."));
    EXPECT_TRUE(log.Has("EventMachine", debug, "CreateEventMachine() finished. Elapsed "));

    manager.StartAllModules();
    {
        // The scope drops both module pointers before Destroy runs.
        ModulePtr bus = manager.GetModule<Em::EventMachineInterface>();
        ModulePtr diagnostics = manager.GetModule<Em::EventMachineDiagnosticInterface>();
        ASSERT_TRUE(bus);
        // Both lookups must give the same object: one machine serves both interfaces.
        EXPECT_EQ(bus.Get(), diagnostics.Get());
        auto* events = dynamic_cast<Em::EventMachineInterface*>(bus.Get());
        auto* diagnostic = dynamic_cast<Em::EventMachineDiagnosticInterface*>(diagnostics.Get());
        ASSERT_NE(events, nullptr);
        ASSERT_NE(diagnostic, nullptr);

        Recorder seen;
        const std::uint32_t id = events->Subscribe("module", seen.Handler(), Src(1), Evt(1));
        events->Post(MakeEvent(1, 1, 5));
        EXPECT_TRUE(seen.AwaitStamp(5));
        // With the one subscription just made, the statistics list a single queue.
        EXPECT_EQ(diagnostic->GetEventQueuesStats().size(), 1u);
        // Its last call may still be ending; the time-out only bounds that.
        EXPECT_EQ(events->Unsubscribe(id, 10'000), Em::kDone);
    }
    manager.Destroy();
    EXPECT_TRUE(log.Has("EventMachine", debug, "Finalize() finished. Elapsed "));
}

TEST(EventMachineModule, TeardownPassesTheRefusalOnAndReturns) {
    ModuleManager manager;
    RegisterEventMachine();
    const ModuleInfo* record = ModuleRegistry::Get().GetModule(KeyOf<MachineKey>());
    ASSERT_NE(record, nullptr);
    manager.StartAllModules();
    auto* events = dynamic_cast<Em::EventMachineInterface*>(record->module.Get());
    const std::uint32_t id = events->Subscribe("forgotten", [](std::shared_ptr<const EventBuffer>) {}, Src(1), Evt(1));

    try {
        manager.Destroy();
        // Reached only if Destroy returns instead of throwing.
        FAIL() << "teardown went through";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Subscribers still exists in Finalize");
    }
    // Teardown forgot the record without deleting it; the test cleans up so
    // that nothing leaks.
    EXPECT_EQ(events->Unsubscribe(id, 0), Em::kDone);
    delete record;
}

}  // namespace
}  // namespace Zembrix::Kzp::Test
