/*
 * Tests how settings whose names are parts of a composite config reach components: a component
 * registered under a composite name with a list of parts gets nothing until every part has
 * arrived, then gets the whole composite with the latest content of each part. The tests drive
 * SettingsManager::MatchAndConfigure and compare the fake components' recorded call strings and
 * the captured log. The last test checks CompositeConfigurationManager's own bookkeeping.
 */
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeComponents.h"
#include "LogCapture.h"
#include "rest/CompositeConfigurationManager.h"
#include "rest/SettingsManager.h"

namespace Zembrix::Kzp::Test {
namespace {

using ::testing::ElementsAre;
using Status = ConfigurableComponent::ConfigStatus;

// Members are destroyed in reverse order of declaration, so settings_ goes first, while the
// components and the log capture are still alive.
class CompositeTest : public ::testing::Test {
protected:
    // Components outlive the settings manager, which holds handles to them.
    FakeCompositeComponent component_;
    FakeComponent plain_;
    FakeCompositeComponent other_;
    LogCapture log_;
    SettingsManager settings_;
};

TEST_F(CompositeTest, DeliversAllPartsOnceEveryPartHasArrived) {
    // "b" is listed first, yet the delivered string names "a" before "b", so parts reach the
    // component in name order.
    settings_.RegisterConfigurableComponent("pair", {"b", "a"}, component_);

    // Waiting for "b": reported as taken, nothing delivered yet.
    EXPECT_EQ(settings_.MatchAndConfigure("a", "1"), SettingsManager::kSucceeded);
    EXPECT_TRUE(component_.Calls().empty());
    EXPECT_TRUE(log_.Has("SettingsManager", debug,
                         "Configurable component b is awaiting other parts of composite config pair"));

    EXPECT_EQ(settings_.MatchAndConfigure("b", "2"), SettingsManager::kSucceeded);
    // Every later part delivers the whole composite with the stored contents.
    EXPECT_EQ(settings_.MatchAndConfigure("a", "3"), SettingsManager::kSucceeded);
    // Trace: a=1 is stored, b=2 completes the pair and delivers {a=1,b=2}, then a=3 replaces the
    // stored a and delivers {a=3,b=2}.
    EXPECT_THAT(component_.Calls(), ElementsAre("pair{a=1,b=2}", "pair{a=3,b=2}"));
}

TEST_F(CompositeTest, PartsAreRoutedByExactName) {
    settings_.RegisterConfigurableComponent("pair", {"a", "b"}, component_);
    // The stored b=2 never completes the pair on its own, so the only call recorded below is the
    // plain one for "A".
    settings_.MatchAndConfigure("b", "2");
    // "A" matches the part's pattern only when letter case is ignored: plain delivery.
    EXPECT_EQ(settings_.MatchAndConfigure("A", "x"), SettingsManager::kSucceeded);
    EXPECT_THAT(component_.Calls(), ElementsAre("A=x"));
}

TEST_F(CompositeTest, PlainComponentOnAPartNameFails) {
    FakeComponent& plain = plain_;
    settings_.RegisterConfigurableComponent("single", {"a"}, component_);
    settings_.RegisterConfigurableComponent("a", plain);

    // The composite goes to both components on "a": component_ records it, plain records nothing,
    // and the failure is logged under the composite's name, so the whole match fails. The
    // setting's content must not appear in any log line.
    EXPECT_EQ(settings_.MatchAndConfigure("a", "S3cr3t"), SettingsManager::kFailed);
    EXPECT_THAT(component_.Calls(), ElementsAre("single{a=S3cr3t}"));
    EXPECT_TRUE(plain.Calls().empty());
    EXPECT_TRUE(log_.Has("SettingsManager", error,
                         "Configurable component single threw an exception: "
                         "Component does not support composite configs"));
    EXPECT_TRUE(log_.Has("SettingsManager", error, "Failed to apply config: a"));
    EXPECT_THAT(log_.AllText(), ::testing::Not(::testing::HasSubstr("S3cr3t")));
}

// "shared" is a part of both composites and "alpha" sorts before "zeta", so both components get
// the alpha composite, even component_, which was registered under zeta.
TEST_F(CompositeTest, PartOfTwoCompositesGoesWithTheFirstByName) {
    settings_.RegisterConfigurableComponent("zeta", {"shared"}, component_);
    FakeCompositeComponent& other = other_;
    settings_.RegisterConfigurableComponent("alpha", {"shared"}, other);
    settings_.MatchAndConfigure("shared", "v");
    EXPECT_THAT(component_.Calls(), ElementsAre("alpha{shared=v}"));
    EXPECT_THAT(other.Calls(), ElementsAre("alpha{shared=v}"));
}

TEST_F(CompositeTest, RetryOfACompositeQueuesThePart) {
    // One Retry answer from the component turns the match into kQueued.
    component_.answers = {Status::Retry};
    settings_.RegisterConfigurableComponent("single", {"a"}, component_);
    EXPECT_EQ(settings_.MatchAndConfigure("a", "v"), SettingsManager::kQueued);
}

// Another component may join a composite with the same part set, in any order and with repeats;
// the same component again, or a different part set, throws std::logic_error.
TEST_F(CompositeTest, RegistrationRules) {
    FakeCompositeComponent& other = other_;
    settings_.RegisterConfigurableComponent("pair", {"a", "b"}, component_);
    // The same set, in another order and with a repeat, from another component.
    settings_.RegisterConfigurableComponent("pair", {"b", "a", "b"}, other);
    try {
        settings_.RegisterConfigurableComponent("pair", {"a", "b"}, component_);
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Duplicate component id a");
    }
    try {
        settings_.RegisterConfigurableComponent("pair", {"a", "c"}, other);
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "composite config pair already registered");
    }
}

TEST(CompositeManager, BookKeeping) {
    CompositeConfigurationManager manager;
    manager.Add("none", {});
    EXPECT_FALSE(manager.IsComposite("none"));

    manager.Add("pair", {"a", "b"});
    // A second Add for the same name extends the part set rather than replacing it, while an Add
    // with no parts does not make a composite.
    manager.Add("pair", {"c"});
    EXPECT_TRUE(manager.IsComposite("pair"));
    EXPECT_EQ(manager.GetConfigNames("pair"), (std::set<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(manager.GetConfigNames("unknown").empty());
    EXPECT_TRUE(manager.IsPartOfComposite("a"));
    // Part lookup is by exact name, and an unknown part maps to an empty composite name.
    EXPECT_FALSE(manager.IsPartOfComposite("A"));
    EXPECT_EQ(manager.GetCompositeConfigNameByConfigName("c"), "pair");
    EXPECT_EQ(manager.GetCompositeConfigNameByConfigName("d"), "");

    // Erase drops the stored contents too: a re-added composite starts empty.
    FakeCompositeComponent component;
    // Erase drops these stored contents together with the composite.
    manager.Configure(component, "a", "1");
    manager.Configure(component, "b", "2");
    manager.Erase("pair");
    EXPECT_FALSE(manager.IsComposite("pair"));
    manager.Add("pair", {"a", "b"});
    // After re-adding, only b=3 is stored and a is missing, so nothing is delivered while OK is
    // still returned.
    EXPECT_EQ(manager.Configure(component, "b", "3"), ConfigurableComponent::ConfigStatus::OK);
    EXPECT_TRUE(component.Calls().empty());
}

}  // namespace
}  // namespace Zembrix::Kzp::Test
