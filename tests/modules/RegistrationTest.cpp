/*
 * Checks how RegisterModule builders enter modules and their offered interfaces into the global
 * ModuleRegistry, and how the registry forgets or deletes them. A builder takes a name and
 * collects Implements calls. CreateFromFunc then looks up the factory's dependencies, calls the
 * factory and records the module under the factory's key. A repeated key or a missing dependency
 * throws ModuleException. The fixture reads the registry back as names in registration order and
 * as the module offering an interface key.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FakeModules.h"
#include "modules/InterfacePtr.h"
#include "modules/ModuleException.h"
#include "modules/ModuleManager.h"
#include "modules/ModuleRegistry.h"
#include "modules/PolicyManagerInterface.h"

namespace Zembrix::Kzp::Test {
namespace {

class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override { Journal::Get().Clear(); }

    // Names come from the registry records, so they are the names given to the builders.
    static std::vector<std::string> RegisteredNames() {
        std::vector<std::string> names;
        for (const TypeKey& key : registry().GetModulesRegistrationOrder()) {
            names.push_back(registry().GetModule(key)->name);
        }
        return names;
    }

    // Gives null when no module offers the interface, so a test can show that a failed
    // registration left no offer behind.
    static const ModuleInfo* Offering(const TypeKey& interfaceKey) {
        const auto& interfaces = registry().GetRegisteredInterfaces();
        const auto found = interfaces.find(interfaceKey);
        return found == interfaces.end() ? nullptr : found->second;
    }

    static ModuleRegistry& registry() { return ModuleRegistry::Get(); }

    // Tears down whatever a test registered when it ends.
    ModuleManager manager;
};

TEST_F(RegistrationTest, SameFactoryTwiceDoesNotCallTheFactoryAgain) {
    // factoryCalls<1> is one variable for the whole binary, so only the difference from this
    // reading is checked.
    const int callsBefore = factoryCalls<1>;
    AddFake<1, FirstInterface>("First");
    RegisterModule<> again("Again");
    again.Implements<SecondInterface>();
    // The same factory means the same key, so this throws before the factory runs, and none of
    // Again's offers is entered.
    EXPECT_THROW((again.CreateFromFunc<&CreateFake<1, FirstInterface>>()), ModuleException);

    EXPECT_EQ(factoryCalls<1>, callsBefore + 1);
    EXPECT_EQ(RegisteredNames(), std::vector<std::string>{"First"});
    EXPECT_EQ(Offering(KeyOf<SecondInterface>()), nullptr);
}

TEST_F(RegistrationTest, MissingDependencyCreatesNothing) {
    const int callsBefore = factoryCalls<2>;
    AddFake<1, FirstInterface>("First");
    RegisterModule<FirstInterface, SecondInterface> builder("Dependent");
    builder.Implements<PolicyManagerInterface>();
    // Nobody offers SecondInterface, so the dependency lookup fails before the factory is called
    // and nothing is recorded or offered.
    EXPECT_THROW((builder.CreateFromFunc<&CreateNeeding<2, FirstInterface, SecondInterface>>()), ModuleException);

    EXPECT_EQ(factoryCalls<2>, callsBefore);
    EXPECT_EQ(RegisteredNames(), std::vector<std::string>{"First"});
    EXPECT_EQ(Offering(KeyOf<PolicyManagerInterface>()), nullptr);
}

// Keeps the holders its factory receives, passed by value in the order of RegisterModule's
// template arguments.
class Dependent : public FakeModule {
public:
    Dependent(InterfacePtr<FirstInterface> first, InterfacePtr<SecondInterface> second)
        : first(std::move(first)), second(std::move(second)) {}
    InterfacePtr<FirstInterface> first;
    InterfacePtr<SecondInterface> second;
};

Module* CreateDependent(InterfacePtr<FirstInterface> first, InterfacePtr<SecondInterface> second) {
    return new Dependent(std::move(first), std::move(second));
}

TEST_F(RegistrationTest, FactoryGetsDependenciesInOrderWithoutOwner) {
    // Registered in the opposite order of the dependency list on purpose.
    FakeModule& second = AddFake<2, SecondInterface>("Second");
    FakeModule& first = AddFake<1, FirstInterface>("First");
    auto& dependent = dynamic_cast<Dependent&>(
        *RegisterModule<FirstInterface, SecondInterface>("Dependent").CreateFromFunc<&CreateDependent>());
    dependent.name = "Dependent";

    EXPECT_EQ(dependent.first.Get(), dynamic_cast<FirstInterface*>(&first));
    EXPECT_EQ(dependent.second.Get(), dynamic_cast<SecondInterface*>(&second));
    EXPECT_EQ(first.References(), 2);  // the record's and the factory's holder
    EXPECT_EQ(second.References(), 2);
    // Holders handed to a factory have no owner, so the new module owns nothing.
    EXPECT_EQ(dependent.OwnedInterfaces(), 0);

    // A holder from the factory is released at the latest in Finalize.
    dependent.onFinalize = [&](const ModuleDispatcher&) {
        dependent.first.Reset();
        dependent.second.Reset();
    };
    // Dependent is registered last and so is finalized first; its Finalize drops both references
    // before First and Second are checked.
    manager.StartAllModules();
    EXPECT_NO_THROW(manager.Destroy());
}

TEST_F(RegistrationTest, SecondOfferOfAnInterfaceKeepsWhatWasEnteredBefore) {
    AddFake<1, SecondInterface>("Owner");
    RegisterModule<> builder("Latecomer");
    // Interfaces are entered from the last added to the first.
    builder.Implements<SecondInterface>().Implements<FirstInterface>();
    // FirstInterface is entered under Latecomer before SecondInterface clashes with Owner's offer.
    // The throw leaves that earlier entry and Latecomer's record in place.
    EXPECT_THROW((builder.CreateFromFunc<&CreateFake<2, FirstInterface, SecondInterface>>()), ModuleException);

    EXPECT_EQ(RegisteredNames(), (std::vector<std::string>{"Owner", "Latecomer"}));
    ASSERT_NE(Offering(KeyOf<FirstInterface>()), nullptr);
    EXPECT_EQ(Offering(KeyOf<FirstInterface>())->name, "Latecomer");
    EXPECT_EQ(Offering(KeyOf<SecondInterface>())->name, "Owner");
}

TEST_F(RegistrationTest, DeleteModuleForgetsAllItsEntriesAndDeletesIt) {
    AddFake<1>("A");
    AddFake<2, FirstInterface, SecondInterface>("B");
    AddFake<3>("C");

    // Deleting by the factory's key drops the record, both of B's offers and its place in the
    // order, and deletes the fake.
    registry().DeleteModule(KeyOf<FakeKey<2, FirstInterface, SecondInterface>>());

    EXPECT_EQ(RegisteredNames(), (std::vector<std::string>{"A", "C"}));
    EXPECT_TRUE(registry().GetRegisteredInterfaces().empty());
    EXPECT_EQ(registry().GetRegisteredModules().size(), 2u);
    EXPECT_EQ(Journal::Get().Entries(), std::vector<std::string>{"B.Delete"});
}

TEST_F(RegistrationTest, DestroyWithoutDeletingOnlyForgets) {
    AddFake<1, FirstInterface>("A");
    const ModuleInfo* record = registry().GetModule(KeyOf<FakeKey<1, FirstInterface>>());

    // All three views of the registry are emptied, but the record stays alive and the caller takes
    // over deleting it.
    registry().Destroy(false);
    EXPECT_TRUE(registry().GetModulesRegistrationOrder().empty());
    EXPECT_TRUE(registry().GetRegisteredModules().empty());
    EXPECT_TRUE(registry().GetRegisteredInterfaces().empty());
    EXPECT_TRUE(Journal::Get().Entries().empty());

    // Deleting the record deletes its module with it.
    delete record;
    EXPECT_EQ(Journal::Get().Entries(), std::vector<std::string>{"A.Delete"});
}

TEST_F(RegistrationTest, DestroyWithDeletingDeletesEveryModule) {
    AddFake<1>("A");
    AddFake<2>("B");
    // Deletion follows the registry's key order rather than registration order, so the entries are
    // sorted before they are compared.
    registry().Destroy(true);
    EXPECT_TRUE(registry().GetRegisteredModules().empty());
    auto entries = Journal::Get().Entries();
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"A.Delete", "B.Delete"}));
}

}  // namespace
}  // namespace Zembrix::Kzp::Test
