/*
 * Checks the task records on their own, with no service involved. It covers the name lookups and
 * name writers of the three enums, how the cancel reason prints, the starting values of Task from
 * its full and default constructors, AssignedTask built by moving a Task in, and schema validation
 * of Task::Arguments. MakeTask fills every constructor argument with an empty or fixed value
 * except the cancel settings and the starting user, so the heartbeat and schedule tests vary only
 * those. The Arguments tests depend on Validate keeping the converted buffer for the last schema
 * that succeeded.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "tasks/AssignedTask.h"
#include "tasks/Task.h"
#include "tasks/TaskEnums.h"

namespace Zembrix::Kzp::Tmgr {
namespace {

// One row per name gives what each of the three lookups should return for it, with 255 where that
// lookup does not know the name.
struct NameCase {
    const char* name;
    std::uint8_t state;
    std::uint8_t priority;
    std::uint8_t code;
};

// Every table entry, a misspelling, the wrong case and a missing text.
TEST(EnumNames, NamesMapToValuesExactlyAndUnknownGives255) {
    // "none" is state 0 and priority 0 but no error code, while "ok" is error code 0. A near miss
    // ("queued"), a different case ("Started", "TimedOut") and the empty text give 255 from every
    // lookup, so matching is exact and case-sensitive.
    const NameCase cases[] = {
        {"none", 0, 0, 255},        {"enqueued", 1, 255, 255},  {"assigned", 2, 255, 255},
        {"started", 3, 255, 255},   {"paused", 4, 255, 255},    {"completed", 5, 255, 255},
        {"low", 255, 1, 255},       {"below_normal", 255, 2, 255}, {"normal", 255, 3, 255},
        {"above_normal", 255, 4, 255}, {"high", 255, 5, 255},   {"ok", 255, 255, 0},
        {"error", 255, 255, 1},     {"warning", 255, 255, 2},   {"cancelled", 255, 255, 3},
        {"abandoned", 255, 255, 4}, {"timedout", 255, 255, 5},  {"queued", 255, 255, 255},
        {"Started", 255, 255, 255}, {"TimedOut", 255, 255, 255}, {"", 255, 255, 255},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<int>(StateFromName(c.name)), c.state) << c.name;
        EXPECT_EQ(static_cast<int>(PriorityFromName(c.name)), c.priority) << c.name;
        EXPECT_EQ(static_cast<int>(ErrorCodeFromName(c.name)), c.code) << c.name;
    }
    // A null name must give 255 rather than crash; this is checked for the state and error-code
    // lookups.
    EXPECT_EQ(static_cast<int>(StateFromName(nullptr)), 255);
    EXPECT_EQ(static_cast<int>(ErrorCodeFromName(nullptr)), 255);
}

TEST(EnumNames, TablesHaveSixNamesAndANullEnd) {
    // Each table must hold exactly six non-null names and then a null, so code that walks a table
    // until it meets nullptr sees six entries.
    for (const char* const* table : {EnumNamesState(), EnumNamesPriority(), EnumNamesErrorCode()}) {
        for (int i = 0; i < 6; ++i) {
            EXPECT_NE(table[i], nullptr);
        }
        EXPECT_EQ(table[6], nullptr);
    }
}

TEST(EnumNames, WritersReplaceValuesOfSixAndMore) {
    struct Case {
        int value;
        const char* state;
        const char* priority;
        const char* code;
    };
    // Values 0 to 5 print their own names. Any value of 6 or more, including the 255 the lookups
    // return for unknown names, prints "none" for a state or a priority but "error" for an error
    // code.
    const Case cases[] = {
        {0, "none", "none", "ok"},
        {5, "completed", "high", "timedout"},
        {6, "none", "none", "error"},
        {7, "none", "none", "error"},
        {9, "none", "none", "error"},
        {255, "none", "none", "error"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(WireName(static_cast<State>(c.value)), c.state) << c.value;
        EXPECT_STREQ(WireName(static_cast<Priority>(c.value)), c.priority) << c.value;
        EXPECT_STREQ(WireName(static_cast<ErrorCode>(c.value)), c.code) << c.value;
    }
}

TEST(TaskCancelReason, PrintsItsNameAndRefusesUnknownValues) {
    std::ostringstream out;
    // The three known reasons print as their bare enumerator names, comma-separated here so the
    // expected text is unambiguous.
    out << AssignedTask::BY_USER << "," << AssignedTask::ON_SERVICE_STOP << "," << AssignedTask::ON_POLICY_UPDATE;
    EXPECT_EQ(out.str(), "BY_USER,ON_SERVICE_STOP,ON_POLICY_UPDATE");
    try {
        // Value 3 lies past the known reasons, so the stream operator must throw std::out_of_range
        // with the value in its message.
        out << static_cast<AssignedTask::TaskCancelReason>(3);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Unknown TaskCancelReason value 3");
    }
}

// The heartbeat interval is fixed at 60 so that an override can be told apart from the base value.
// The null argument, empty uuid and id -1 are what the constructor test below reads back.
Task MakeTask(bool cancellable, std::optional<std::int64_t> override, std::string user = {}) {
    Task::CancelSettings cancel;
    cancel.cancellable = cancellable;
    cancel.heartbeatInterval = 60;
    cancel.heartbeatIntervalOverride = override;
    return Task("type", "queue", nullptr, nullptr, {}, nullptr, std::move(user), Priority::high, cancel, {}, {}, -1,
                {}, {}, "");
}

TEST(TaskRecord, HeartbeatIntervalToSend) {
    struct Case {
        bool cancellable;
        std::optional<std::int64_t> override;
        std::int64_t expected;
    };
    // The interval sent is the override whenever one is set. Otherwise it is the base 60 for a
    // cancellable task and 0 for one that is not. For example, {false, 30} sends 30 even though
    // the task cannot be cancelled.
    const Case cases[] = {
        {true, std::nullopt, 60},
        {false, std::nullopt, 0},
        {false, 30, 30},
        {true, 30, 30},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MakeTask(c.cancellable, c.override).GetHeartbeatIntervalToSend(), c.expected)
            << c.cancellable << " " << c.override.value_or(-1);
    }
}

TEST(TaskRecord, ScheduledRunIsExactlyBY_SCHEDULE) {
    // Only the exact user text "BY_SCHEDULE" counts as a scheduled start; the lowercase form and
    // an ordinary user name do not.
    EXPECT_TRUE(MakeTask(true, {}, "BY_SCHEDULE").IsStartedBySchedule());
    EXPECT_FALSE(MakeTask(true, {}, "by_schedule").IsStartedBySchedule());
    EXPECT_FALSE(MakeTask(true, {}, "alice").IsStartedBySchedule());
}

TEST(TaskRecord, ConstructorAndFieldByFieldStartingValues) {
    // Although MakeTask passes a null argument, the built task must still hold a non-null, empty
    // argument object.
    Task built = MakeTask(true, {});
    ASSERT_NE(built.GetArgument(), nullptr);
    EXPECT_TRUE(built.GetArgument()->Empty());
    EXPECT_EQ(built.GetUUID(), "");
    EXPECT_EQ(built.GetId(), -1);
    EXPECT_FALSE(built.IsSustainable());

    // A default-constructed task is the one a reader fills in field by field, so these are its
    // starting values. Its priority is none, unlike the high priority MakeTask passes.
    Task read;
    EXPECT_EQ(read.GetState(), State::none);
    EXPECT_EQ(read.GetId(), -1);
    EXPECT_EQ(read.GetWorkflowId(), -1);
    EXPECT_TRUE(read.IsProgressEnabled());
    EXPECT_EQ(read.GetProgress().total, 100);
    EXPECT_TRUE(read.IsCancellable());
    EXPECT_EQ(read.GetHeartbeatinterval(), 4294967295);
    EXPECT_EQ(read.GetQueueTimeout(), 86400);
    EXPECT_EQ(read.GetAckTimeout(), 300);
    EXPECT_EQ(read.GetExecTimeout(), 86400);
    EXPECT_EQ(read.GetLifeTime(), 0);
    EXPECT_EQ(read.GetPriority(), Priority::none);
    ASSERT_NE(read.GetArgument(), nullptr);
    EXPECT_TRUE(read.GetArgument()->Empty());
}

TEST(AssignedTaskRecord, TakesOverTheTaskWithAllFlagsClear) {
    Task task = MakeTask(true, {}, "alice");
    task.SetId(42);
    // Moving the task in keeps its id and starting user. Every lifecycle flag starts clear, and
    // the cancel reason starts at ON_SERVICE_STOP, which is why IsCancelledByUser is false.
    AssignedTask assigned(std::move(task));
    EXPECT_EQ(assigned.GetId(), 42);
    EXPECT_EQ(assigned.GetStartedByUser(), "alice");
    EXPECT_FALSE(assigned.IsStarted() || assigned.IsRestarted() || assigned.IsCompleted() || assigned.IsCancelled());
    EXPECT_EQ(assigned.GetCancelReason(), AssignedTask::ON_SERVICE_STOP);
    EXPECT_FALSE(assigned.IsCancelledByUser());
    EXPECT_TRUE(assigned.GetBlockers().empty());
}

// Two schema paths are needed to show that changing the schema converts again.
constexpr const char* kFeatureSet = "tasks/UpdateFeatureSetArgs.fbs";
constexpr const char* kUpdateAgent = "tasks/UpdateAgentArgs.fbs";

// The arguments are converted once per schema, and later calls with the same schema return the
// held buffer at the same address. A failed call leaves both the buffer and the remembered schema
// as they were, so the next kFeatureSet call still reuses the first buffer. Only a different valid
// schema gives a new address.
TEST(TaskArguments, ValidateConvertsOncePerSchemaAndKeepsTheLastGoodBuffer) {
    Task::Arguments arguments(R"({"add_components":["a"]})");
    ASSERT_TRUE(arguments.Validate(kFeatureSet)) << arguments.GetError();
    const auto* first = arguments.FlatBuff().data();
    ASSERT_NE(first, nullptr);

    // Same schema: the held buffer answers, nothing is converted again.
    EXPECT_TRUE(arguments.Validate(kFeatureSet));
    EXPECT_EQ(arguments.FlatBuff().data(), first);

    // An unknown schema fails without touching buffer or schema name.
    EXPECT_FALSE(arguments.Validate("tasks/NoSuchArgs.fbs"));
    EXPECT_FALSE(arguments.GetError().empty());
    EXPECT_EQ(arguments.FlatBuff().data(), first);
    EXPECT_TRUE(arguments.Validate(kFeatureSet));
    EXPECT_EQ(arguments.FlatBuff().data(), first);

    // Another schema converts again.
    EXPECT_TRUE(arguments.Validate(kUpdateAgent));
    EXPECT_NE(arguments.FlatBuff().data(), first);
}

TEST(TaskArguments, TextThatDoesNotFitTheSchemaIsRefusedWithItsReason) {
    // add_components holds a number where the schema expects a list of names.
    Task::Arguments arguments(R"({"add_components": 5})");
    EXPECT_FALSE(arguments.Validate(kFeatureSet));
    EXPECT_FALSE(arguments.GetError().empty());
    // A refused conversion leaves the buffer empty, and ToFlatBuff throws instead of returning
    // that empty buffer.
    EXPECT_EQ(arguments.FlatBuff().size(), 0u);
    EXPECT_THROW(arguments.ToFlatBuff(kFeatureSet), std::exception);
}

}  // namespace
}  // namespace Zembrix::Kzp::Tmgr
