/*
 * Runs a table of actions, each of which must fail with an exact message. Each action gets a fresh
 * ModuleManager and registers, initializes or tears down modules to trigger one error in the
 * registry, manager or dispatcher. The test checks both the type caught and the text.
 * ModuleException is caught first, so a Kind::Logic case must raise a std::logic_error that is not
 * a ModuleException.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "FakeModules.h"
#include "modules/ModuleException.h"
#include "modules/ModuleManager.h"
#include "modules/ModuleRegistry.h"
#include "modules/PolicyManagerInterface.h"

namespace Zembrix::Kzp::Test {
namespace {

// Which of the two catch clauses a case is expected to land in.
enum class Kind { Module, Logic };

struct ErrorCase {
    const char* label;
    // std::function so the capture-free lambdas below can sit in a constant table.
    std::function<void(ModuleManager&)> act;
    std::string expected;
    Kind kind;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.label;
}

// Names as GCC's run-time type information spells them.
const std::string kFirstName = "N7Zembrix3Kzp4Test14FirstInterfaceE";
// Same spelling scheme: the namespace parts, then the type name with its length in front.
const std::string kSecondName = "N7Zembrix3Kzp4Test15SecondInterfaceE";

const ErrorCase kCases[] = {
    {"InterfaceNobodyOffers",
     [](ModuleManager& manager) {
         FakeModule& caller = AddFake<1>("Caller");
         manager.InitializeAllModules();
         // No module offers PolicyManagerInterface, so the caller's request fails and the message
         // spells the type's mangled name.
         ModuleDispatcher(manager, &caller).GetInterface<PolicyManagerInterface>();
     },
     "Couldn't get interface for type N7Zembrix3Kzp22PolicyManagerInterfaceE", Kind::Module},
    {"OfferedInterfaceNotImplemented",
     [](ModuleManager& manager) {
         // The module claims SecondInterface but its factory builds a fake of FirstInterface. The
         // lookup fails with the same text as when nobody offers the interface.
         RegisterModule<>("Pretender").Implements<SecondInterface>().CreateFromFunc<&CreateFake<1, FirstInterface>>();
         FakeModule& caller = AddFake<2>("Caller");
         manager.InitializeAllModules();
         ModuleDispatcher(manager, &caller).GetInterface<SecondInterface>();
     },
     "Couldn't get interface for type " + kSecondName, Kind::Module},
    {"SameTypeTwice",
     [](ModuleManager&) {
         AddFake<1>("One");
         // Both modules use FakeKey<1>, so the second registration is refused, naming that key
         // type.
         AddFake<1>("Two");
     },
     std::string("Module of same type '") + typeid(FakeKey<1>).name() + "' is already registered.", Kind::Module},
    {"DependencyNotRegistered",
     [](ModuleManager&) { RegisterModule<FirstInterface>("Dependent").CreateFromFunc<&CreateNeeding<1, FirstInterface>>(); },
     "This module depends on '" + kFirstName + "' that is not registered yet.", Kind::Module},
    {"InterfaceRegisteredTwice",
     [](ModuleManager&) {
         AddFake<1, FirstInterface>("One");
         // Two modules with different keys offering the same interface are refused at the second
         // registration.
         AddFake<2, FirstInterface>("Two");
     },
     "Interface registered multiple times!", Kind::Module},
    {"InterfaceOfUnregisteredRecord",
     [](ModuleManager&) {
         // The record is built directly and never registered, so attaching an interface to it is
         // refused.
         const ModuleInfo loose("Loose", KeyOf<FakeKey<1>>(), new Fake<FirstInterface>());
         ModuleRegistry::Get().RegisterInterface(&loose, KeyOf<FirstInterface>());
     },
     "Module hasn't been registered!", Kind::Module},
    {"DeleteUnregistered", [](ModuleManager&) { ModuleRegistry::Get().DeleteModule(KeyOf<FirstInterface>()); },
     "Module " + kFirstName + " is not registred", Kind::Logic},
    {"InitializeReturnsFalse",
     [](ModuleManager& manager) {
         // An initialize hook returning false makes InitializeAllModules raise, naming the
         // module's key type.
         AddFake<1>("Refuser").onInitialize = [](const ModuleDispatcher&) { return false; };
         manager.InitializeAllModules();
     },
     std::string("Failed to initialize module ") + typeid(FakeKey<1>).name(), Kind::Module},
    {"LaterModuleFromInitialize",
     [](ModuleManager& manager) {
         // Early initializes first in registration order, so Later's interface is not yet ready
         // when Early asks for it.
         AddFake<1>("Early").onInitialize = [](const ModuleDispatcher& dispatcher) {
             dispatcher.GetInterface<FirstInterface>();
             return true;
         };
         AddFake<2, FirstInterface>("Later");
         manager.InitializeAllModules();
     },
     "Module 'Later' not initialized.", Kind::Module},
    {"OwnInterfaceFromInitialize",
     [](ModuleManager& manager) {
         // A module asking for its own interface during its own initialize is refused the same
         // way, because it is not initialized yet.
         AddFake<1, FirstInterface>("Self").onInitialize = [](const ModuleDispatcher& dispatcher) {
             dispatcher.GetInterface<FirstInterface>();
             return true;
         };
         manager.InitializeAllModules();
     },
     "Module 'Self' not initialized.", Kind::Module},
    {"RegisteredLookupAfterTeardown",
     [](ModuleManager& manager) {
         AddFake<1, FirstInterface>("One");
         manager.StartAllModules();
         manager.Destroy();
         // After Destroy, any lookup is refused even for an interface that was registered.
         manager.GetModule<FirstInterface>();
     },
     "Modules are de-initialized.", Kind::Module},
    {"UnregisteredLookupAfterTeardown",
     [](ModuleManager& manager) {
         manager.Destroy();
         // The same text comes back for a type nobody registered, so the teardown check comes
         // before the lookup.
         manager.GetModule<PolicyManagerInterface>();
     },
     "Modules are de-initialized.", Kind::Module},
};

class FrameworkErrorTextTest : public ::testing::TestWithParam<ErrorCase> {
protected:
    void SetUp() override { Journal::Get().Clear(); }
};

TEST_P(FrameworkErrorTextTest, RaisesExactText) {
    const ErrorCase& c = GetParam();
    ModuleManager manager;
    try {
        c.act(manager);
        // Reached only if the action returned normally; no case is allowed to succeed.
        FAIL() << "nothing was raised";
    } catch (const ModuleException& e) {
        EXPECT_EQ(c.kind, Kind::Module);
        EXPECT_EQ(e.what(), c.expected);
    } catch (const std::logic_error& e) {
        EXPECT_EQ(c.kind, Kind::Logic);
        EXPECT_EQ(e.what(), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Framework, FrameworkErrorTextTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace Zembrix::Kzp::Test
