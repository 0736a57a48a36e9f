// The "update_controller" section as the update controller reads it, and the
// registration hooks' view of the installed components.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ConfigText.h"
#include "configuration/Configuration.h"
#include "update/InstalledComponentList.h"
#include "update/UpdateControllerConfig.h"

namespace Zembrix::Kzp::RemInst {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// One table row: the YAML the configuration is loaded from and the value each of the six
// UpdateControllerConfig fields must hold after reading it, with durations compared as
// nanoseconds.
struct ConfigCase {
    const char* name;
    const char* yaml;
    nanoseconds polling;
    nanoseconds awaiting;
    nanoseconds removing;
    nanoseconds adTimeout;
    bool track;
    bool onPremise;
};

class UpdateControllerConfigTable : public ::testing::TestWithParam<ConfigCase> {};

// Each row loads its own text through ConfigText and then reads the section back whole, so every
// row checks all six fields and proves which ones keep their defaults.
TEST_P(UpdateControllerConfigTable, Reads) {
    const ConfigCase& c = GetParam();
    Kzp::Test::ConfigText text(c.yaml);
    const auto config = Configuration::Get().GetSetting<UpdateControllerConfig>();
    EXPECT_EQ(config.update_requests_polling_interval, c.polling);
    EXPECT_EQ(config.awaiting_update_finish_timeout, c.awaiting);
    EXPECT_EQ(config.delay_before_component_removing, c.removing);
    EXPECT_EQ(config.active_directory_deployment_task_timeout_minutes, c.adTimeout);
    EXPECT_EQ(config.track_dynamically_installed_components, c.track);
    EXPECT_EQ(config.on_premise, c.onPremise);
}

const ConfigCase kConfigCases[] = {
    {"NoSection", "logger:\n  level: 2\n", seconds(60), seconds(1500), seconds(60), minutes(1440), false, false},
    {"Decimal", "update_controller:\n  update_requests_polling_interval: 30\n  awaiting_update_finish_timeout: 7\n"
                "  delay_before_component_removing: 0\n  active_directory_deployment_task_timeout_minutes: 2\n"
                "  track_dynamically_installed_components: true\n  on_premise: true\n",
     seconds(30), seconds(7), seconds(0), minutes(2), true, true},
    {"HexAndOctal", "update_controller:\n  update_requests_polling_interval: 0x3C\n"
                    "  awaiting_update_finish_timeout: 010\n",
     seconds(60), seconds(8), seconds(60), minutes(1440), false, false},
    {"ZeroPolling", "update_controller:\n  update_requests_polling_interval: 0\n", seconds(0), seconds(1500),
     seconds(60), minutes(1440), false, false},
    {"TextKeepsDefaults", "update_controller:\n  update_requests_polling_interval: soon\n"
                          "  awaiting_update_finish_timeout: 12abc\n  on_premise: maybe\n",
     seconds(60), seconds(1500), seconds(60), minutes(1440), false, false},
    {"NotAScalarKeepsDefault", "update_controller:\n  update_requests_polling_interval: [1]\n", seconds(60),
     seconds(1500), seconds(60), minutes(1440), false, false},
};

// The row's name becomes the test's name, so a failure is reported by its case.
INSTANTIATE_TEST_SUITE_P(Cases, UpdateControllerConfigTable, ::testing::ValuesIn(kConfigCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Reports b first and not installed, so the test below shows both the ordering and the mapping of
// states to flags.
class TwoComponents : public ComponentsGetter {
public:
    Components GetComponents() const override {
        return {{"b", ComponentState::not_installed}, {"a", ComponentState::installed}};
    }
};

// The entries come back ordered by name, a before b, whatever order the getter used. Installed
// maps to true and not_installed to false.
TEST(InstalledComponentList, ReportsEveryComponentWithItsInstalledFlag) {
    const InstalledComponentList list(std::make_unique<TwoComponents>());
    const auto entries = list.GetComponents();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "a");
    EXPECT_TRUE(entries[0].installed);
    EXPECT_EQ(entries[1].name, "b");
    EXPECT_FALSE(entries[1].installed);
}

}  // namespace
}  // namespace Zembrix::Kzp::RemInst
