/*
 * Checks that each module factory logs its own construction on the module's channel: a debug line
 * when it starts and one when it finishes with the elapsed time. Every factory in the table runs
 * as its own named case.
 */
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "modules/Module.h"
#include "rest/StatusController.h"
#include "rest/TulvonRegHooks.h"
#include "update/InstalledComponentList.h"

namespace Zembrix::Kzp {
namespace {

struct FactoryCase {
    const char* name;
    const char* channel;
    // Plain function pointer; the StatusController entry is a non-capturing lambda that converts
    // to it and passes empty arguments.
    Module* (*create)();
};

void PrintTo(const FactoryCase& c, std::ostream* os) {
    *os << c.name;
}

const FactoryCase kFactories[] = {
    {"CreateStatusController", "StatusController", [] { return CreateStatusController({}); }},
    {"CreateTulvonRegHooks", "TulvonRegHooks", &CreateTulvonRegHooks},
    {"CreateHVXTulvonRegHooks", "TulvonRegHooks", &CreateHVXTulvonRegHooks},
    {"CreateTulvonRegHooksWithComponents", "TulvonRegHooks", &RemInst::CreateTulvonRegHooksWithComponents},
};

class ModuleFactoryTest : public ::testing::TestWithParam<FactoryCase> {};

// The registration's log shows when each module was made and what it took.
TEST_P(ModuleFactoryTest, TracesTheConstructionOnTheModulesChannel) {
    const FactoryCase& factory = GetParam();
    Kzp::Test::LogCapture log;
    // The module is owned by a `unique_ptr`, so it is destroyed at the end of each case.
    const std::unique_ptr<Module> module(factory.create());
    ASSERT_NE(module, nullptr);
    const std::string name = std::string(factory.name) + "()";
    // The traced name is the factory name followed by "()".
    EXPECT_TRUE(log.Has(factory.channel, debug, name + " started."));
    EXPECT_TRUE(log.Has(factory.channel, debug, name + " finished. Elapsed "));
}

INSTANTIATE_TEST_SUITE_P(Factories, ModuleFactoryTest, ::testing::ValuesIn(kFactories),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Zembrix::Kzp
