/*
 * Tests ConfigurableComponent in two ways. ToString must give the text of each status, with any
 * value outside the enumerators also giving "Failed". The composite Configure overload inherited
 * from the base class must refuse with a std::logic_error.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>

#include "modules/ConfigurableComponent.h"

namespace Zembrix::Kzp::Test {
namespace {

using Status = ConfigurableComponent::ConfigStatus;

struct StatusText {
    Status status;
    const char* text;
};

void PrintTo(const StatusText& c, std::ostream* os) {
    *os << c.text;
}

class ConfigStatusTextTest : public ::testing::TestWithParam<StatusText> {};

TEST_P(ConfigStatusTextTest, TextForm) {
    // STREQ compares the text, since ToString returns a C string.
    EXPECT_STREQ(ConfigurableComponent::ToString(GetParam().status), GetParam().text);
}

// Status 7 is outside the enumerators and maps to "Failed". The number in the name keeps
// "Value7_Failed" apart from Status::Failed's case.
INSTANTIATE_TEST_SUITE_P(Statuses, ConfigStatusTextTest,
                         ::testing::Values(StatusText{Status::OK, "OK"}, StatusText{Status::Failed, "Failed"},
                                           StatusText{Status::Retry, "Retry"},
                                           StatusText{static_cast<Status>(7), "Failed"}),
                         [](const ::testing::TestParamInfo<StatusText>& info) {
                             return "Value" + std::to_string(static_cast<int>(info.param.status)) + "_" +
                                    info.param.text;
                         });

// Overrides only the two-string Configure. The using-declaration brings back the base overloads
// that this override would otherwise hide, so the composite one can be called.
class PlainComponent : public ConfigurableComponent {
public:
    ConfigStatus Configure(const std::string&, const std::string&) override { return ConfigStatus::OK; }
    using ConfigurableComponent::Configure;
};

TEST(ConfigurableComponentTest, CompositeConfigsAreRefusedByDefault) {
    PlainComponent component;
    try {
        // A composite config is a name plus a list of part name and content pairs.
        component.Configure(ConfigurableComponent::CompositeConfig{"composite", {{"part", "content"}}});
        FAIL() << "composite config accepted";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Component does not support composite configs");
    }
}

}  // namespace
}  // namespace Zembrix::Kzp::Test
