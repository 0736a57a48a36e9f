/*
 * Tests ComponentsGetter. The base class reports no components and logs a debug line saying the
 * platform lacks support. A subclass overriding GetComponentsJson feeds its own text through the
 * real parser. A parameterized suite checks that each parse failure surfaces as a runtime_error
 * with the reader's exact message, and another test checks that a missing list is also logged at
 * error severity.
 */
#include <ostream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "logger/Logger.h"
#include "update/ComponentsGetter.h"

using namespace Zembrix::Kzp;
using namespace Zembrix::Kzp::RemInst;

namespace support = Zembrix::Kzp::Test;

namespace {

// Each test gets a fresh getter and a log capture at trace level.
class ComponentsGetterTest : public ::testing::Test {
protected:
    void SetUp() override { Logger::Get().SetSeverityLevel(trace); }
    ComponentsGetter getter_;
    support::LogCapture log_;
};

TEST_F(ComponentsGetterTest, ThisPlatformReportsAnEmptyList) {
    EXPECT_EQ(getter_.GetComponentsJson(), R"({"components" : []})");
    EXPECT_TRUE(getter_.GetComponents().empty());
    // The debug line is counted twice over the two calls.
    EXPECT_EQ(log_.Count("ComponentsGetter", debug,
                         "GetComponents in not implemented for current platform. Returning empty components set."),
              2u);
}

// The list comes from the overridable slot.
class ListingGetter : public ComponentsGetter {
public:
    // The list holds "a" twice, and the second entry also has an unknown "extra" member.
    std::string GetComponentsJson() const override {
        return R"({"components": [{"name": "b", "installed": false}, {"name": "a", "installed": true},
                                   {"name": "a", "installed": false, "extra": 1}]})";
    }
};

TEST_F(ComponentsGetterTest, ReadsTheListKeepingTheFirstEntryOfAName) {
    const Components components = ListingGetter().GetComponents();
    ASSERT_EQ(components.size(), 2u);
    // Results are ordered by name, so "a" comes first although "b" is listed first. Its state
    // comes from the first "a" entry.
    EXPECT_EQ(components.begin()->name, "a");
    EXPECT_EQ(components.begin()->state, ComponentState::installed);
    EXPECT_EQ(std::next(components.begin())->state, ComponentState::not_installed);
}

struct BadList {
    const char* name;
    const char* json;
    const char* error;
};

void PrintTo(const BadList& c, std::ostream* os) { *os << c.name; }

// Combines the fixture's getter and trace logging with a BadList parameter.
class ComponentsGetterErrors : public ComponentsGetterTest, public ::testing::WithParamInterface<BadList> {};

TEST_P(ComponentsGetterErrors, PassTheReadersErrorOn) {
    try {
        getter_.ParseJsonToComponents(GetParam().json);
        FAIL() << "read";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), GetParam().error);
    }
}

// Shape errors in the top level echo the whole input. Entry errors report the failing field, and
// text that is not JSON reports the parser's message with an offset.
const BadList kBadLists[] = {
    {"ComponentsIsAnObject", R"({"components": {}})", R"(Failed to get components from json: {"components": {}})"},
    {"ComponentsMissing", R"({})", "Failed to get components from json: {}"},
    {"InstalledMissing", R"({"components": [{"name": "a"}]})", "Field installed required"},
    {"NameNotAString", R"({"components": [{"name": 1, "installed": true}]})", "Can not parse name: Stringexpected"},
    {"ElementNotAnObject", R"({"components": ["a"]})", "Json is not an object"},
    {"NotJson", R"(components)", "Invalid value. (0)"},
};

INSTANTIATE_TEST_SUITE_P(Lists, ComponentsGetterErrors, ::testing::ValuesIn(kBadLists),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ComponentsGetterTest, AMissingListIsLoggedAsAnError) {
    EXPECT_THROW(getter_.ParseJsonToComponents(R"({"components": 3})"), std::runtime_error);
    EXPECT_TRUE(log_.Has("ComponentsGetter", error, R"(Failed to get components from json: {"components": 3})"));
}

}  // namespace
