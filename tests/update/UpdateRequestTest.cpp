/*
 * Checks the name tables that turn update request types, requesters, enqueue results and component
 * states into text and back. It also checks the streamed form of requests, enqueue rules and
 * components, the set operations of UpdateRequest, and how the Components set treats a repeated
 * name. Text captures whatever operator<< writes, so every printed form is compared as one whole
 * string, and Request fills an UpdateRequest in one call. The set cases are value-parameterized:
 * each SetCase holds a pair of requests and the expected results, and the suite names each
 * instance after its case.
 */
#include <ostream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "update/Component.h"
#include "update/StringConversions.h"
#include "update/UpdateRequest.h"

using namespace Zembrix::Kzp::RemInst;

namespace {

using Type = UpdateRequest::Type;
using Requester = UpdateRequest::Requester;

// Streams any value into a fresh ostringstream and returns the result, so separators and braces
// are compared exactly as operator<< writes them.
template <typename T>
std::string Text(const T& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

// Sets every field the tests compare. uninstall defaults to empty because most cases only install,
// and both sets are moved into the request.
UpdateRequest Request(Type type, Requester requester, std::set<std::string> install,
                      std::set<std::string> uninstall = {}) {
    UpdateRequest request;
    request.type = type;
    request.requester = requester;
    request.ToInstall = std::move(install);
    request.ToUninstall = std::move(uninstall);
    return request;
}

// Lookups are exact: a capitalised name and the empty string both throw std::out_of_range, and so
// does an enum value with no table entry in the other direction.
TEST(UpdateRequestNames, ConvertBothWaysAndRejectWhatIsNotInTheTable) {
    EXPECT_EQ(UpdateRequestTypeFromString("full_update"), Type::full_update);
    EXPECT_EQ(UpdateRequestTypeFromString("components_update"), Type::components_update);
    EXPECT_THROW(UpdateRequestTypeFromString("Full_update"), std::out_of_range);
    EXPECT_THROW(UpdateRequestTypeFromString(""), std::out_of_range);

    EXPECT_EQ(ToString(Requester::user), "user");
    EXPECT_THROW(ToString(static_cast<Requester>(2)), std::out_of_range);

    // Round trip: each enqueue result name maps to a value whose name is the same text.
    for (const char* name : {"accepted", "accepted_copy", "up_to_date", "full_update_conflict", "not_allowed"}) {
        EXPECT_EQ(ToString(UpdateRequestEnqueueResultFromString(name)), name);
    }
    // Pins the numeric value of not_allowed, so inserting a new result before it changes what this
    // test sees.
    EXPECT_EQ(static_cast<int>(UpdateRequestEnqueueResultFromString("not_allowed")), 4);

    EXPECT_EQ(ComponentStateFromString("uninstalling"), ComponentState::uninstalling);
    EXPECT_EQ(ToString(ComponentState::not_installed), "not_installed");
    EXPECT_THROW(ComponentStateFromString("Installed"), std::out_of_range);
    EXPECT_THROW(ToString(static_cast<ComponentState>(4)), std::out_of_range);
}

TEST(UpdateRequestText, ListsNamesInByteOrderEachFollowedByTheSeparator) {
    // ToInstall is ordered by byte value, so "Zulu" comes before "alpha". Each name is followed by
    // ", ", the last one included, while an empty set prints as [].
    EXPECT_EQ(Text(Request(Type::components_update, Requester::user, {"beta", "alpha", "Zulu"})),
              "{Type: components_update, ToInstall: [Zulu, alpha, beta, ], ToUninstall: []}");
    EXPECT_EQ(Text(Request(Type::full_update, Requester::agent, {})),
              "{Type: full_update, ToInstall: [], ToUninstall: []}");
    // The rules print their flag as 0 or 1, not as true or false.
    EXPECT_EQ(Text(UpdateRequestEnqueueRules{true}), "{  EnqueueOnlyIfQueueIsEmpty:1 }");
    EXPECT_EQ(Text(UpdateRequestEnqueueRules{}), "{  EnqueueOnlyIfQueueIsEmpty:0 }");
    EXPECT_EQ(Text(Component{"alpha", ComponentState::installed}), "{alpha, installed}");
    EXPECT_EQ(Text(UpdateRequestEnqueueResult::full_update_conflict), "full_update_conflict");
}

struct SetCase {
    const char* name;
    UpdateRequest left;
    UpdateRequest right;
    bool intersects;
    const char* unionText;
    const char* removedText;
};

// Lets gtest print just the case name when it shows a parameter, instead of the raw bytes of the
// struct.
void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

class UpdateRequestSets : public ::testing::TestWithParam<SetCase> {};

TEST_P(UpdateRequestSets, CompareActionByAction) {
    const SetCase& c = GetParam();
    EXPECT_EQ(c.left.Intersects(c.right), c.intersects);

    // Union and RemoveIntersection each run on their own copy of left, so both start from the same
    // request; neither may change type or requester.
    UpdateRequest united = c.left;
    united.Union(c.right);
    EXPECT_EQ(Text(united), c.unionText);
    EXPECT_EQ(united.type, c.left.type);
    EXPECT_EQ(united.requester, c.left.requester);

    UpdateRequest trimmed = c.left;
    trimmed.RemoveIntersection(c.right);
    EXPECT_EQ(Text(trimmed), c.removedText);
    EXPECT_EQ(trimmed.type, c.left.type);
    EXPECT_EQ(trimmed.requester, c.left.requester);
}

// Requests meet only on the same name under the same action: x to install on one side and to
// uninstall on the other does not intersect, and the union keeps both. RemoveIntersection takes
// from left only what right has under the same action. In the last case b therefore leaves
// ToInstall, while c stays in ToUninstall although right installs c.
const SetCase kSetCases[] = {
    {"OppositeActionsDoNotMeet", Request(Type::components_update, Requester::agent, {"x"}),
     Request(Type::components_update, Requester::agent, {}, {"x"}), false,
     "{Type: components_update, ToInstall: [x, ], ToUninstall: [x, ]}",
     "{Type: components_update, ToInstall: [x, ], ToUninstall: []}"},
    {"SharedInstall", Request(Type::components_update, Requester::agent, {"x", "y"}),
     Request(Type::components_update, Requester::agent, {"y"}), true,
     "{Type: components_update, ToInstall: [x, y, ], ToUninstall: []}",
     "{Type: components_update, ToInstall: [x, ], ToUninstall: []}"},
    {"TwoEmptyFullUpdates", Request(Type::full_update, Requester::agent, {}),
     Request(Type::full_update, Requester::agent, {}), false, "{Type: full_update, ToInstall: [], ToUninstall: []}",
     "{Type: full_update, ToInstall: [], ToUninstall: []}"},
    {"UnionKeepsTypeAndRequesterOfTheLeft", Request(Type::components_update, Requester::agent, {"a"}),
     Request(Type::full_update, Requester::user, {}, {"a"}), false,
     "{Type: components_update, ToInstall: [a, ], ToUninstall: [a, ]}",
     "{Type: components_update, ToInstall: [a, ], ToUninstall: []}"},
    {"RemoveLeavesTheOtherAction", Request(Type::components_update, Requester::user, {"a", "b"}, {"c"}),
     Request(Type::components_update, Requester::agent, {"b", "c"}), true,
     "{Type: components_update, ToInstall: [a, b, c, ], ToUninstall: [c, ]}",
     "{Type: components_update, ToInstall: [a, ], ToUninstall: [c, ]}"},
};

INSTANTIATE_TEST_SUITE_P(Cases, UpdateRequestSets, ::testing::ValuesIn(kSetCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A second insert of the same name is ignored: the set stays at one entry and keeps the first
// state, not_installed.
TEST(ComponentSet, KeepsTheFirstEntryOfAName) {
    Components components{{"a", ComponentState::not_installed}};
    components.insert({"a", ComponentState::installed});
    ASSERT_EQ(components.size(), 1u);
    EXPECT_EQ(components.begin()->state, ComponentState::not_installed);
}

}  // namespace
