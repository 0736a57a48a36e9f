/*
 * Checks how a ModuleDispatcher, acting for one calling module, resolves interfaces offered by
 * fakes that are registered globally and run by a ModuleManager. A lookup throws ModuleException
 * and leaves all counts unchanged in two cases: when no module offers the interface, or when the
 * offering module's object does not implement it. During Initialize only modules already
 * initialized can be reached; during Start all can. Holders a dispatcher hands out count against
 * the caller's OwnedInterfaces, so each test releases them before teardown.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeModules.h"
#include "modules/ModuleException.h"
#include "modules/ModuleManager.h"
#include "modules/PolicyManagerInterface.h"

namespace Zembrix::Kzp::Test {
namespace {

class LookupTest : public ::testing::Test {
protected:
    // The journal is a process-wide singleton, so each test starts it empty.
    void SetUp() override { Journal::Get().Clear(); }
    // The fixture's manager is destroyed after each test, which tears down the modules that test
    // registered.
    ModuleManager manager;
};

// "ok" when the lookup succeeds, otherwise the exception's text.
template <typename I>
std::string TryLookup(const ModuleDispatcher& dispatcher) {
    // Turning the exception into text lets a callback record why a lookup failed and carry on. The
    // holder is released when the try block ends either way.
    try {
        InterfacePtr<I> holder = dispatcher.GetInterface<I>();
        return holder ? "ok" : "empty";
    } catch (const ModuleException& e) {
        return e.what();
    }
}

TEST_F(LookupTest, NoOfferingModuleGivesEmptyReferenceAndLeavesCountsAlone) {
    FakeModule& caller = AddFake<1>("Caller");
    manager.InitializeAllModules();

    // GetModule gives an empty reference when nothing offers the interface, whereas GetInterface
    // through a dispatcher throws.
    EXPECT_FALSE(manager.GetModule<PolicyManagerInterface>());
    EXPECT_THROW(ModuleDispatcher(manager, &caller).GetInterface<PolicyManagerInterface>(), ModuleException);
    EXPECT_EQ(caller.OwnedInterfaces(), 0);
    // The single reference is the registry record's own; the failed lookup added none.
    EXPECT_EQ(caller.References(), 1);
}

TEST_F(LookupTest, OfferedButNotImplementedLeavesCountsAlone) {
    // Pretender offers SecondInterface, but its factory builds a fake that implements only
    // FirstInterface; the registry accepts the offer as given.
    Module* pretender =
        RegisterModule<>("Pretender").Implements<SecondInterface>().CreateFromFunc<&CreateFake<1, FirstInterface>>();
    FakeModule& caller = AddFake<2>("Caller");
    manager.InitializeAllModules();

    // GetModule goes by the offer alone; the dispatcher also casts, and the failed cast throws.
    EXPECT_EQ(manager.GetModule<SecondInterface>().Get(), pretender);
    EXPECT_EQ(TryLookup<SecondInterface>(ModuleDispatcher(manager, &caller)),
              "Couldn't get interface for type N7Zembrix3Kzp4Test15SecondInterfaceE");
    // The failed lookup must not leave a reference or an owned interface behind.
    EXPECT_EQ(pretender->References(), 1);
    EXPECT_EQ(caller.OwnedInterfaces(), 0);
}

TEST_F(LookupTest, InitializeReachesOnlyEarlierModulesAndStartReachesAll) {
    FakeModule& alpha = AddFake<1, FirstInterface>("Alpha");
    FakeModule& beta = AddFake<2, SecondInterface>("Beta");
    std::vector<std::string> seen;
    // Alpha is registered first, so during its Initialize neither Alpha itself nor Beta counts as
    // initialized. The error text names the module that was found.
    alpha.onInitialize = [&](const ModuleDispatcher& d) {
        seen.push_back("Alpha own: " + TryLookup<FirstInterface>(d));
        seen.push_back("Alpha later: " + TryLookup<SecondInterface>(d));
        return true;
    };
    beta.onInitialize = [&](const ModuleDispatcher& d) {
        seen.push_back("Beta earlier: " + TryLookup<FirstInterface>(d));
        return true;
    };
    alpha.onStart = [&](const ModuleDispatcher& d) {
        seen.push_back("Alpha own: " + TryLookup<FirstInterface>(d));
        seen.push_back("Alpha later: " + TryLookup<SecondInterface>(d));
    };

    // All Initialize calls run before any Start. That is why Beta reaches the earlier Alpha while
    // Alpha cannot yet reach Beta.
    manager.StartAllModules();

    EXPECT_EQ(seen, (std::vector<std::string>{
                        "Alpha own: Module 'Alpha' not initialized.",
                        "Alpha later: Module 'Beta' not initialized.",
                        "Beta earlier: ok",
                        "Alpha own: ok",
                        "Alpha later: ok",
                    }));
    // Every holder was released again.
    EXPECT_EQ(alpha.OwnedInterfaces(), 0);
    // Only the records' references remain once every TryLookup holder is gone.
    EXPECT_EQ(alpha.References(), 1);
    EXPECT_EQ(beta.References(), 1);
}

TEST_F(LookupTest, GetInterfacesGathersInitializedImplementersOwnedByTheCaller) {
    FakeModule& before = AddFake<1, FirstInterface>("Before");
    FakeModule& collector = AddFake<2>("Collector");
    // Implements FirstInterface without offering it: gathering goes by cast.
    auto& after = dynamic_cast<FakeModule&>(
        *RegisterModule<>("After").Implements<SecondInterface>().CreateFromFunc<&CreateFake<3, FirstInterface>>());
    after.name = "After";
    std::vector<InterfacePtr<FirstInterface>> gathered;
    std::size_t duringInitialize = 0;
    // During Initialize only Before is initialized, so one holder is gathered; After is later in
    // order and is skipped.
    collector.onInitialize = [&](const ModuleDispatcher& d) {
        gathered = d.GetInterfaces<FirstInterface>();
        duringInitialize = gathered.size();
        EXPECT_EQ(gathered.at(0).Get(), dynamic_cast<FirstInterface*>(&before));
        EXPECT_EQ(collector.OwnedInterfaces(), 1);
        return true;
    };
    // The new vector is built before the old one is dropped, so the counts briefly reach 3 and
    // settle at 2.
    collector.onStart = [&](const ModuleDispatcher& d) { gathered = d.GetInterfaces<FirstInterface>(); };
    // One holder points at a later module, which is finalized first.
    collector.onFinish = [&] { gathered.clear(); };

    manager.StartAllModules();

    EXPECT_EQ(duringInitialize, 1u);
    EXPECT_EQ(gathered.size(), 2u);
    EXPECT_EQ(collector.OwnedInterfaces(), 2);
    // Each target has the record's reference plus the collector's holder.
    EXPECT_EQ(before.References(), 2);
    EXPECT_EQ(after.References(), 2);
    // Destroy passes only because onFinish emptied gathered. After is finalized before Collector,
    // so a holder kept until Collector's Finalize would still point at it.
    EXPECT_NO_THROW(manager.Destroy());
}

}  // namespace
}  // namespace Zembrix::Kzp::Test
