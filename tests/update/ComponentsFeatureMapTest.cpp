/*
 * Tests a map that reads components and their feature lists from JSON text or from a file, and
 * relates them in both directions. Bad input must be refused with an exact error text: malformed
 * JSON, JSON that breaks the schema, and text that is not UTF-8. The same map then drives the
 * deduction functions, which turn stored component states into feature states and JSON feature
 * reports, and turn feature requests into agent component updates whose log lines are captured.
 * Each parameterized suite prints only a case's name through PrintTo, and that name also becomes
 * the instance suffix.
 */
#include <ostream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "UpdateTestSupport.h"
#include "logger/Logger.h"
#include "update/ComponentsFeatureMap.h"
#include "update/FeatureDeduction.h"

using namespace Zembrix::Kzp;
using namespace Zembrix::Kzp::RemInst;

namespace support = Zembrix::Kzp::Test;

namespace {

using Names = std::set<std::string>;

// Component "c" has an empty feature list, so the tests show it disappears from the components set
// and looking it up throws.
const char* const kMap = R"({"a": ["f1", "f2"], "b": ["f2"], "c": []})";

// The map is built only for its constructor's side effect. Any other exception type escapes and
// fails the calling test.
std::string ErrorOf(const std::string& json) {
    try {
        ComponentsFeatureMap map(json);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

// --- The map --------------------------------------------------------------------------

TEST(ComponentsFeatureMapReading, RelatesComponentsAndFeaturesBothWays) {
    const ComponentsFeatureMap map{std::string(kMap)};
    // Only components with at least one feature are listed, and the feature set is the union of
    // all lists.
    EXPECT_EQ(map.GetAllComponents(), (Names{"a", "b"}));
    EXPECT_EQ(map.GetAllFeatures(), (Names{"f1", "f2"}));
    EXPECT_EQ(map.ComponentToFeatures("a"), (Names{"f1", "f2"}));
    // The reverse lookup gathers every component whose list names the feature: f2 appears under
    // both a and b.
    EXPECT_EQ(map.FeatureToComponents("f2"), (Names{"a", "b"}));
    EXPECT_EQ(map.FeatureToComponents("f1"), (Names{"a"}));
    // Unknown names throw instead of yielding an empty set, and this includes "c" even though its
    // key is in the text.
    EXPECT_THROW(map.ComponentToFeatures("c"), std::out_of_range);
    EXPECT_THROW(map.FeatureToComponents("f3"), std::out_of_range);

    // An empty object is a valid map with two empty sets.
    const ComponentsFeatureMap empty{std::string("{}")};
    EXPECT_TRUE(empty.GetAllComponents().empty());
    EXPECT_TRUE(empty.GetAllFeatures().empty());
}

TEST(ComponentsFeatureMapReading, FileLosesEveryWhitespaceCharacterBeforeParsing) {
    support::ScratchDir dir;
    // Stripping also reaches inside quoted names, so "my component" becomes "mycomponent" and
    // "feature one" becomes "featureone".
    const auto file = dir.Write("component_feature_map.json", "{\n\t\"my component\" : [ \"feature one\",\r\n\"f2\" ]\n}\n");
    const ComponentsFeatureMap map(file);
    EXPECT_EQ(map.GetAllComponents(), (Names{"mycomponent"}));
    EXPECT_EQ(map.GetAllFeatures(), (Names{"f2", "featureone"}));

    // Both texts are empty once stripped, so each fails at offset 0 with the same error.
    for (const char* blank : {"", " \n\t \r\n"}) {
        const auto empty = dir.Write("empty.json", blank);
        try {
            ComponentsFeatureMap failing(empty);
            FAIL() << "read";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "JSON parse error: 1 (0)");
        }
    }
    // Offsets count in the text without whitespace.
    const auto broken = dir.Write("broken.json", "{ \"a\" : [ \"f\" ] ,, }");
    // The stripped text is {"a":["f"],,}, and counting from the brace at 0, the second comma sits
    // at 11.
    try {
        ComponentsFeatureMap failing(broken);
        FAIL() << "read";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "JSON parse error: 4 (11)");
    }

    // This file is never written, and the message carries both the path and the system's error
    // text.
    const auto missing = dir / "missing.json";
    try {
        ComponentsFeatureMap failing(missing);
        FAIL() << "read";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Can't open file '" + missing.string() + "': No such file or directory");
    }
}

// One refused document: a case name, the input text, and the whole message ErrorOf must return.
struct InvalidCase {
    const char* name;
    const char* json;
    const char* message;
};

void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.name; }

class ComponentsFeatureMapSchema : public ::testing::TestWithParam<InvalidCase> {};

// The pointers are those the installed RapidJSON (1.1.0) reports: a failure
// below "patternProperties" is charged to the root schema and the member,
// not to the inner keyword and element.
TEST_P(ComponentsFeatureMapSchema, RefusesWithTheFailingPlace) { EXPECT_EQ(ErrorOf(GetParam().json), GetParam().message); }

// The member-level failures both point at #/a, whatever is wrong inside the value. An empty member
// name with a string value is refused by a separate check, with its own message and no schema
// report.
const InvalidCase kInvalidCases[] = {
    {"Array", R"(["a"])", "JSON schema validation failed:\nInvalid schema: #\nInvalid keyword: type\nInvalid document: #"},
    {"MemberIsAString", R"({"a": "f1"})",
     "JSON schema validation failed:\nInvalid schema: #\nInvalid keyword: patternProperties\n"
     "Invalid document: #/a"},
    {"ArrayHoldsANumber", R"({"a": ["f1", 2]})",
     "JSON schema validation failed:\nInvalid schema: #\nInvalid keyword: patternProperties\n"
     "Invalid document: #/a"},
    {"EmptyNameWithAnotherValue", R"({"": "f1"})", "Features of component '' are not an array"},
};

// Each instance is named after the case's name field.
INSTANTIATE_TEST_SUITE_P(Documents, ComponentsFeatureMapSchema, ::testing::ValuesIn(kInvalidCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A text that is not UTF-8 is refused where it is read: later steps (the
// schema's error text percent-encodes member names) decode whole sequences and
// would run past the end of a cut one. Error 12 is a string's invalid encoding.
const InvalidCase kBadEncodingCases[] = {
    {"NameEndsInCutTwoByteSequence", "{\"a\xc3\":[1]}", "JSON parse error: 12 (3)"},
    {"NameEndsInCutThreeByteSequence", "{\"a\xe1\":[1]}", "JSON parse error: 12 (3)"},
    {"NameEndsInThreeByteSequenceCutAfterTwo", "{\"a\xe6\x97\":[1]}", "JSON parse error: 12 (3)"},
    {"NameEndsInCutFourByteSequence", "{\"a\xf0\x9f\x98\":[1]}", "JSON parse error: 12 (3)"},
    {"NameEndsInCutSequenceWithAcceptedValue", "{\"a\xe1\":[\"f\"]}", "JSON parse error: 12 (3)"},
    {"InvalidByteInFeature", "{\"a\":[\"f\xff\"]}", "JSON parse error: 12 (8)"},
};

class ComponentsFeatureMapEncoding : public ::testing::TestWithParam<InvalidCase> {};

// Every cut name fails at offset 3, which is the first byte of the incomplete sequence. A bad byte
// inside a feature fails at the byte itself, offset 8. The case with a valid ["f"] value shows the
// encoding check fails first, before any schema check sees the document.
TEST_P(ComponentsFeatureMapEncoding, RefusesTextThatIsNotUtf8) {
    EXPECT_EQ(ErrorOf(GetParam().json), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Documents, ComponentsFeatureMapEncoding, ::testing::ValuesIn(kBadEncodingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ComponentsFeatureMapReading, AcceptsNamesInUtf8) {
    // "é": ["日本"], "日本": ["😀"]
    const ComponentsFeatureMap map{std::string(
        "{\"\xc3\xa9\":[\"\xe6\x97\xa5\xe6\x9c\xac\"],\"\xe6\x97\xa5\xe6\x9c\xac\":[\"\xf0\x9f\x98\x80\"]}")};
    // Multi-byte names are kept whole as keys, with nothing stripped or escaped.
    EXPECT_EQ(map.GetAllComponents(), (Names{"\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac"}));
    EXPECT_EQ(map.ComponentToFeatures("\xc3\xa9"), (Names{"\xe6\x97\xa5\xe6\x9c\xac"}));
    EXPECT_EQ(map.FeatureToComponents("\xf0\x9f\x98\x80"), (Names{"\xe6\x97\xa5\xe6\x9c\xac"}));
}

// --- Deduction ------------------------------------------------------------------------

Components Stored(std::initializer_list<Component> components) { return Components(components); }

// In kMap, f2 belongs to both a and b, so each case sets those two states and names the state f2
// should get.
struct StateCase {
    const char* name;
    Components stored;
    FeatureState f2;
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class FeatureStates : public ::testing::TestWithParam<StateCase> {};

TEST_P(FeatureStates, FollowTheComponents) {
    const ComponentsFeatureMap map{std::string(kMap)};
    EXPECT_EQ(ToString(DeduceFeatureState(map, "f2", GetParam().stored)), ToString(GetParam().f2));
}

// In these cases f2 is installed only when both components are installed. It is installing when
// one is installing and the other installed, and uninstalling when one is uninstalling and the
// other installed. A mix of installing and uninstalling, a missing component, or a not_installed
// one each give not_installed.
const StateCase kStateCases[] = {
    {"AllInstalled", Stored({{"a", ComponentState::installed}, {"b", ComponentState::installed}}),
     FeatureState::installed},
    {"OneInstalling", Stored({{"a", ComponentState::installed}, {"b", ComponentState::installing}}),
     FeatureState::installing},
    {"OneUninstalling", Stored({{"a", ComponentState::uninstalling}, {"b", ComponentState::installed}}),
     FeatureState::uninstalling},
    {"InstallingAndUninstalling", Stored({{"a", ComponentState::installing}, {"b", ComponentState::uninstalling}}),
     FeatureState::not_installed},
    {"OneNotStored", Stored({{"a", ComponentState::installed}}), FeatureState::not_installed},
    {"OneNotInstalled", Stored({{"a", ComponentState::installed}, {"b", ComponentState::not_installed}}),
     FeatureState::not_installed},
    {"NothingStored", Stored({}), FeatureState::not_installed},
};

INSTANTIATE_TEST_SUITE_P(Components, FeatureStates, ::testing::ValuesIn(kStateCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AvailableFeaturesReport, ListsTheFeaturesOfStoredComponentsWithTheErrorOfTheFirstComponent) {
    const ComponentsFeatureMap map{std::string(kMap)};
    const Err::DomainError error("Quindle2", "E1", "disk full");
    const char* errorJson = R"({"domain":"Quindle2","code":"E1","reason":"disk full"})";

    // With nothing stored, the report is an empty features array, not a missing member.
    EXPECT_EQ(json::Serialize(GetCurrentFeaturesStates(map, {})), R"({"features":[]})");

    const Components both = Stored({{"a", ComponentState::installed}, {"b", ComponentState::installing}});
    // With {"b"} no feature carries the error. f1 comes from a alone and is installed, while f2
    // takes b's installing.
    EXPECT_EQ(json::Serialize(DeduceAvailableFeatures(map, both, error, {"b"})),
              R"({"features":[{"name":"f1","state":"installed"},{"name":"f2","state":"installing"}]})");
    // With {"a"}, the first stored component, every listed feature carries the error object, f2
    // included.
    EXPECT_EQ(json::Serialize(DeduceAvailableFeatures(map, both, error, {"a"})),
              std::string(R"({"features":[{"name":"f1","state":"installed","error":)") + errorJson +
                  R"(},{"name":"f2","state":"installing","error":)" + errorJson + "}]}");

    const Components onlyB = Stored({{"b", ComponentState::not_installed}});
    // Only features of stored components are listed, so f1 is absent when just b is stored.
    EXPECT_EQ(json::Serialize(DeduceAvailableFeatures(map, onlyB, error, {"b"})),
              std::string(R"({"features":[{"name":"f2","state":"not_installed","error":)") + errorJson + "}]}");
    // An error without members is no error.
    EXPECT_EQ(json::Serialize(DeduceAvailableFeatures(map, onlyB, NoError(), {"b"})),
              R"({"features":[{"name":"f2","state":"not_installed"}]})");

    // A stored component that is absent from the map makes the lookup throw out_of_range.
    EXPECT_THROW(DeduceAvailableFeatures(map, Stored({{"z", ComponentState::installed}}), error, {}),
                 std::out_of_range);
}

// Here f1 and f2 are listed with their deduced states, while the unknown added "x" and removed "y"
// appear as unknown. The unknown current "z" is left out. Entries come in name order.
TEST(AvailableFeaturesReport, AnswerToAFeatureRequestAddsUnknownNamesOnlyWhenAccepted) {
    const ComponentsFeatureMap map{std::string(kMap)};
    const Components stored = Stored({{"a", ComponentState::installed}, {"b", ComponentState::not_installed}});
    LsFeatures request;
    request.added = {"f1", "x"};
    request.removed = {"y", "f2"};
    request.current = {"z"};
    EXPECT_EQ(FormLsFeaturesResponseBody(map, stored, request, UpdateRequestEnqueueResult::accepted),
              R"({"features":[{"name":"f1","state":"installed"},{"name":"f2","state":"not_installed"},)"
              R"({"name":"x","state":"unknown"},{"name":"y","state":"unknown"}]})");
    // Every result other than accepted gives an empty body.
    for (auto result : {UpdateRequestEnqueueResult::accepted_copy, UpdateRequestEnqueueResult::up_to_date,
                        UpdateRequestEnqueueResult::full_update_conflict, UpdateRequestEnqueueResult::not_allowed}) {
        EXPECT_EQ(FormLsFeaturesResponseBody(map, stored, request, result), "");
    }
}

// --- Feature requests -------------------------------------------------------------------

struct RequestCase {
    // The fields are given in the order added, removed, current, as the brace initializers in
    // kRequestCases rely on.
    const char* name;
    LsFeatures request;
    // When true, only components listed in dynamic may be uninstalled.
    bool tracking;
    Names dynamic;
    Names install;
    Names uninstall;
    // These are substrings that must each appear at least once under the UpdateController source.
    std::vector<std::string> logged;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class FeatureRequests : public ::testing::TestWithParam<RequestCase> {
protected:
    // Set before every case so that none of the expected lines are filtered out by severity.
    void SetUp() override { Logger::Get().SetSeverityLevel(trace); }
    support::LogCapture log_;
};

TEST_P(FeatureRequests, BecomeAgentComponentUpdates) {
    const RequestCase& c = GetParam();
    // A map of its own, in which f2 and f3 each share a component with a neighbour.
    const ComponentsFeatureMap map{std::string(R"({"a": ["f1", "f2"], "b": ["f2", "f3"], "c": ["f3"]})")};
    const UpdateRequest request = FeaturesToUpdateRequest(map, c.request, c.tracking, c.dynamic);
    EXPECT_EQ(request.type, UpdateRequest::Type::components_update);
    EXPECT_EQ(request.requester, UpdateRequest::Requester::agent);
    EXPECT_EQ(request.ToInstall, c.install);
    EXPECT_EQ(request.ToUninstall, c.uninstall);
    for (const auto& text : c.logged) {
        EXPECT_GT(log_.Count("UpdateController", text), 0u) << text;
    }
}

// Removing f2 while f1 stays current keeps a, which f1 needs, and uninstalls b. With tracking and
// dynamic {a}, b is skipped and nothing is removed. Adding f3 installs b and c, while q and r are
// only logged. Adding f1 and removing f2 puts a in both sets. Names missing from the map change
// nothing.
const RequestCase kRequestCases[] = {
    {"RemovedFeatureKeepsComponentsARemainingFeatureUses", {{}, {"f2"}, {"f1", "f2"}}, false, {}, {}, {"b"},
     {"Adding components for uninstallation: [b]"}},
    {"TrackingSkipsComponentsNotDynamicallyInstalled", {{}, {"f2"}, {"f1", "f2"}}, true, {"a"}, {}, {},
     {"Skipping uninstallation of components which were not dynamically installed: [b]"}},
    {"TrackingUninstallsDynamicallyInstalledOnes", {{}, {"f2", "f3"}, {}}, true, {"b", "c"}, {}, {"b", "c"},
     {"Skipping uninstallation of components which were not dynamically installed: [a]"}},
    {"AddedFeaturesInstallAllTheirComponents", {{"f3", "q"}, {}, {"r"}}, false, {}, {"b", "c"}, {},
     {"Adding components for installation: [b, c]", "unknown installed features: [q]",
      "unknown current features: [r]"}},
    {"ComponentOfAnAddedAndARemovedFeatureLandsInBothSets", {{"f1"}, {"f2", "u"}, {}}, false, {}, {"a"}, {"a", "b"},
     {"unknown uninstalled features: [u]"}},
    {"NothingMapped", {{"x"}, {"y"}, {"z"}}, false, {}, {}, {}, {}},
};

INSTANTIATE_TEST_SUITE_P(Requests, FeatureRequests, ::testing::ValuesIn(kRequestCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FeatureStateNames, CoverTheTable) {
    EXPECT_EQ(ToString(FeatureState::unknown), "unknown");
    EXPECT_EQ(ToString(FeatureState::uninstalling), "uninstalling");
    // A value outside the name table throws instead of printing a number.
    EXPECT_THROW(ToString(static_cast<FeatureState>(5)), std::out_of_range);
    EXPECT_EQ(FormatSet({}), "[]");
    // Elements are printed in sorted order, joined by ", ".
    EXPECT_EQ(FormatSet({"b", "a"}), "[a, b]");
}

}  // namespace
