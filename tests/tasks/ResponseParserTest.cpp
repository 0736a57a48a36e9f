/*
 * Tests ResponseParser, which turns JSON answers from the task service into Task, AssignedTask,
 * Activity, Blocker, Workflow and heartbeat records. Each fixture test builds JSON text, mostly
 * from kTask plus extra members, and feeds it to one parser bound to a shared Service whose sender
 * is a ScriptedSender. The tests check which record kind comes back, which members are read and
 * which keep their defaults, how out-of-range or wrongly typed values are handled, and the exact
 * runtime_error text for malformed JSON. Two fixture-free groups check that an AssignedTask needs
 * a Service owned by a shared_ptr, and that members of an unexpected JSON type raise
 * runtime_error.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "ScriptedSender.h"
#include "tasks/ResponseParser.h"
#include "tasks/Service.h"

namespace Zembrix::Kzp::Tmgr {
namespace {

class ResponseParserTest : public ::testing::Test {
protected:
    // Declared first because members are built in declaration order: service_ takes
    // sender_.AsSender(), whose callable captures this sender, and parser_ then takes
    // service_.get().
    Fakes::ScriptedSender sender_;
    // Kept in a shared_ptr because assigned tasks and activities hand the service back through
    // GetService(), which the tests compare to service_; the last fixture-free test shows that an
    // unowned Service makes assigned parsing fail.
    std::shared_ptr<Service> service_ =
        std::make_shared<Service>([] { return std::string("t"); }, sender_.AsSender(), std::vector<std::string>{});
    ResponseParser parser_{service_.get()};
};

// Deliberately left without its closing brace so TaskWith can append members, each written with a
// leading comma, and then close the object.
constexpr const char* kTask = R"({"id":12,"uuid":"u","type":"T","queue":"x#Q","cancellable":true)";

// For example, TaskWith(R"(,"state":"paused")") gives the base object ending in
// ,"cancellable":true,"state":"paused"}, and TaskWith("") gives the base object with no state
// member at all.
std::string TaskWith(const std::string& members) { return std::string(kTask) + members + "}"; }

TEST_F(ResponseParserTest, StateDecidesThePlainOrAssignedKind) {
    struct Case {
        const char* state;  // member text, empty: no member
        bool assigned;
        bool started;
        int value;
    };
    // Only "enqueued" and "completed" give a plain Task; every other case, including a wrong
    // capitalisation, an unknown word, null and a missing state, gives an AssignedTask, and
    // unrecognised states read as 255.
    const Case cases[] = {
        {R"(,"state":"enqueued")", false, false, 1}, {R"(,"state":"completed")", false, false, 5},
        {R"(,"state":"assigned")", true, false, 2},  {R"(,"state":"paused")", true, false, 4},
        {R"(,"state":"started")", true, true, 3},    {R"(,"state":"none")", true, false, 0},
        {R"(,"state":"Started")", true, false, 255}, {R"(,"state":"queued")", true, false, 255},
        {R"(,"state":null)", true, false, 255},      {"", true, false, 255},
    };
    for (const auto& c : cases) {
        const auto task = parser_.ParseTaskJSON(TaskWith(c.state));
        auto* assigned = dynamic_cast<AssignedTask*>(task.get());
        EXPECT_EQ(assigned != nullptr, c.assigned) << c.state;
        EXPECT_EQ(static_cast<int>(task->GetState()), c.value) << c.state;
        if (assigned) {
            // Of all the states, only "started" makes IsStarted true; "assigned" and "paused" give
            // an AssignedTask that is not started.
            EXPECT_EQ(assigned->IsStarted(), c.started) << c.state;
            EXPECT_EQ(assigned->GetService(), service_) << c.state;
        }
    }
}

TEST_F(ResponseParserTest, TaskMembers) {
    const auto task = parser_.ParseTaskJSON(TaskWith(
        R"(,"state":"assigned","priority":"high","progress":{"total":70000,"current":5},)"
        R"("argument":{"a": [1, 2]},"resource":{"id":"r","type":"machine"},"policy":{"name":"p"},)"
        R"("context":{"runMode":"Manual","k": 1},"startedByUser":"bob","startedAt":"2024-01-02T03:04:05.5Z",)"
        R"("assignCount":3,"maxAssignCount":4,"workflowId":77,"queueTimeout":"5s","sustainable":true,)"
        R"("result":{"code":"ok","payload":"done"})"));
    EXPECT_EQ(task->GetId(), 12);
    EXPECT_EQ(task->GetUUID(), "u");
    EXPECT_EQ(task->GetType(), "T");
    EXPECT_EQ(task->GetQueue(), "x#Q");
    EXPECT_TRUE(task->IsCancellable());
    EXPECT_EQ(task->GetPriority(), Priority::high);
    EXPECT_EQ(task->GetProgress().total, 4464);  // the low 16 bits of 70000
    EXPECT_EQ(task->GetProgress().current, 5);
    // The argument is stored re-serialised in compact form, so the spaces in the input text are
    // gone.
    EXPECT_EQ(task->GetArgument()->String(), R"({"a":[1,2]})");
    ASSERT_NE(task->GetResource(), nullptr);
    EXPECT_EQ(task->GetResource()->id, "r");
    // Only id and type are sent for the resource, so name stays empty.
    EXPECT_EQ(task->GetResource()->name, "");
    ASSERT_NE(task->GetPolicy(), nullptr);
    EXPECT_EQ(task->GetPolicy()->name, "p");
    // Context is kept as compact JSON text of the whole object, runMode included.
    EXPECT_EQ(task->GetContext(), R"({"runMode":"Manual","k":1})");
    EXPECT_EQ(task->GetStartedByUser(), "bob");
    // The ".5" fraction contributes 500000000 nanoseconds to the whole-second value.
    EXPECT_EQ(task->GetStartedAtNanoSec(), 1704164645500000000);
    EXPECT_EQ(task->GetAssignCount(), 3);
    EXPECT_EQ(task->GetMaxAssignCount(), 4);
    ASSERT_NE(task->GetExecutionResult(), nullptr);
    EXPECT_EQ(task->GetExecutionResult()->payload, "done");
    // Members the reader does not take keep their starting values.
    EXPECT_EQ(task->GetWorkflowId(), -1);
    // The "5s" given in the answer is ignored, so the starting value of 86400 remains.
    EXPECT_EQ(task->GetQueueTimeout(), 86400);
    EXPECT_FALSE(task->IsSustainable());
}

TEST_F(ResponseParserTest, TaskMemberEdges) {
    struct Case {
        const char* members;
        std::function<void(const Task&)> check;
    };
    // Numbers that are negative, fractional or at 4294967296, just past the 32-bit unsigned range,
    // all leave assignCount at 0 instead of wrapping, and a startedAt that is empty or has hour 25
    // leaves the time at 0.
    const Case cases[] = {
        {R"(,"state":"enqueued")",
         [](const Task& t) {
             // With no progress member, the default is total 100 and current 0.
             EXPECT_EQ(t.GetProgress().total, 100);
             EXPECT_EQ(t.GetProgress().current, 0);
             EXPECT_TRUE(t.GetArgument()->Empty());
             // No result member means no execution result object, whereas a null result does
             // create one, as a later case shows.
             EXPECT_EQ(t.GetExecutionResult(), nullptr);
             EXPECT_EQ(t.GetPriority(), Priority::none);
         }},
        {R"(,"argument":"text")", [](const Task& t) { EXPECT_EQ(t.GetArgument()->String(), "\"text\""); }},
        {R"(,"argument":null)", [](const Task& t) { EXPECT_EQ(t.GetArgument()->String(), "null"); }},
        {R"(,"assignCount":-1)", [](const Task& t) { EXPECT_EQ(t.GetAssignCount(), 0); }},
        {R"(,"assignCount":2.5)", [](const Task& t) { EXPECT_EQ(t.GetAssignCount(), 0); }},
        {R"(,"assignCount":4294967296)", [](const Task& t) { EXPECT_EQ(t.GetAssignCount(), 0); }},
        {R"(,"startedAt":"2024-01-02T25:04:05.5Z")", [](const Task& t) { EXPECT_EQ(t.GetStartedAtNanoSec(), 0); }},
        {R"(,"startedAt":"")", [](const Task& t) { EXPECT_EQ(t.GetStartedAtNanoSec(), 0); }},
        {R"(,"context":{"runMode":"Scheduled"},"startedByUser":"bob")",
         [](const Task& t) { EXPECT_EQ(t.GetStartedByUser(), "BY_SCHEDULE"); }},
        {R"(,"context":{"runMode":"Manual"},"startedByUser":"bob")",
         [](const Task& t) { EXPECT_EQ(t.GetStartedByUser(), "bob"); }},
        {R"(,"context":"Scheduled","startedByUser":"bob")",
         [](const Task& t) {
             // When context is a string rather than an object, no runMode is read and context
             // reads as empty, so the user stays "bob"; an object with runMode "Scheduled"
             // replaces the user with BY_SCHEDULE.
             EXPECT_EQ(t.GetStartedByUser(), "bob");
             EXPECT_EQ(t.GetContext(), "");
         }},
        {R"(,"result":null)",
         [](const Task& t) {
             ASSERT_NE(t.GetExecutionResult(), nullptr);
             // A null result still creates an execution result, with the code read as 255.
             EXPECT_EQ(static_cast<int>(t.GetExecutionResult()->code), 255);
         }},
        {R"(,"resource":"r","policy":[])",
         [](const Task& t) {
             // A resource or policy that is not an object is dropped to null; a resource object
             // whose id is not a string is refused instead, as the last test shows.
             EXPECT_EQ(t.GetResource(), nullptr);
             EXPECT_EQ(t.GetPolicy(), nullptr);
         }},
    };
    for (const auto& c : cases) {
        // Labels every failure raised inside the check lambda with the member text, which the
        // lambda itself cannot see.
        SCOPED_TRACE(c.members);
        c.check(*parser_.ParseTaskJSON(TaskWith(c.members)));
    }
    // Without "cancellable" a task is not cancellable.
    EXPECT_FALSE(parser_.ParseTaskJSON(R"({"uuid":"u","type":"T","queue":"q"})")->IsCancellable());
}

TEST_F(ResponseParserTest, RootsThatAreNoObjectGiveStartingRecords) {
    // For each non-object root, the four single-record readers return default records with id -1
    // rather than throwing; the heartbeat reader refuses an array root, as the last test shows.
    for (const char* text : {"null", "5", "\"s\"", "[]", "[1]"}) {
        const auto task = parser_.ParseTaskJSON(text);
        EXPECT_EQ(dynamic_cast<AssignedTask*>(task.get()), nullptr) << text;
        EXPECT_EQ(task->GetState(), State::none) << text;
        EXPECT_EQ(task->GetId(), -1) << text;
        EXPECT_EQ(parser_.ParseActivityJSON(text)->GetId(), -1) << text;
        EXPECT_EQ(parser_.ParseBlockerJSON(text)->GetId(), -1) << text;
        EXPECT_EQ(parser_.ParseWorkflowJSON(text)->GetId(), -1) << text;
    }
}

TEST_F(ResponseParserTest, InvalidJsonCarriesRapidJsonsCode) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Each text must make every single-record reader throw a runtime_error whose message is
    // "Invalid json: " followed by the JSON library's parse error code.
    const Case cases[] = {
        {"", "Invalid json: 1"},          {"{} {}", "Invalid json: 2"}, {"{\"a\":nul}", "Invalid json: 3"},
        {"{\"a\":1 \"b\"}", "Invalid json: 6"}, {"{\"a\":\"x", "Invalid json: 11"}, {"{\"a\":1,}", "Invalid json: 4"},
        {"[NaN]", "Invalid json: 3"},
    };
    for (const auto& c : cases) {
        for (int reader = 0; reader < 5; ++reader) {
            try {
                switch (reader) {
                    case 0: parser_.ParseTaskJSON(std::string(c.text)); break;
                    case 1: parser_.ParseActivityJSON(std::string(c.text)); break;
                    case 2: parser_.ParseBlockerJSON(std::string(c.text)); break;
                    case 3: parser_.ParseWorkflowJSON(std::string(c.text)); break;
                    default: parser_.ParseHeartbeatJSON(c.text); break;
                }
                ADD_FAILURE() << "no exception for '" << c.text << "' in reader " << reader;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.message) << c.text << " reader " << reader;
            }
        }
        // Empty text is skipped here because the list readers treat it as an empty list, as the
        // next test shows.
        if (*c.text != '\0') {
            EXPECT_THROW(parser_.ParseTaskArrayJSON(c.text), std::runtime_error) << c.text;
        }
    }
}

TEST_F(ResponseParserTest, EmptyListAnswers) {
    // Empty text, an empty or null items member, a missing items member and an empty top-level
    // array all mean no records.
    for (const char* text : {"", R"({"items":[]})", R"({"items":null})", "{}", "[]"}) {
        EXPECT_TRUE(parser_.ParseTaskArrayJSON(text).empty()) << text;
        EXPECT_TRUE(parser_.ParseActivityArrayJSON(text).empty()) << text;
        EXPECT_TRUE(parser_.ParseWorkflowArrayJSON(text).empty()) << text;
    }
}

TEST_F(ResponseParserTest, ListKeepsItemOrderAndKinds) {
    const auto tasks = parser_.ParseTaskArrayJSON(
        R"({"items":[{"id":1,"uuid":"a","type":"T","queue":"q","state":"enqueued"},)"
        R"({"id":2,"uuid":"b","type":"T","queue":"q","state":"started"}]})");
    // Items keep their order, and each item gets its kind by the same state rule as a single task.
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0]->GetId(), 1);
    EXPECT_EQ(dynamic_cast<AssignedTask*>(tasks[0].get()), nullptr);
    auto* second = dynamic_cast<AssignedTask*>(tasks[1].get());
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(second->IsStarted());
}

// Blockers embedded in an assigned task are built from the JSON alone; no request goes through the
// sender.
TEST_F(ResponseParserTest, BlockersOfAnAssignedTaskAreKeptWithoutPosting) {
    const auto task = parser_.ParseTaskJSON(TaskWith(
        R"(,"state":"assigned","blockers":[{"id":5,"uuid":"b5","taskId":12,"issue":"disk"},)"
        R"({"id":6,"uuid":"b6","taskId":12,"activityId":3,"solution":{"s":1}}])"));
    auto* assigned = dynamic_cast<AssignedTask*>(task.get());
    ASSERT_NE(assigned, nullptr);
    const auto blockers = assigned->GetBlockers();
    ASSERT_EQ(blockers.size(), 2u);
    EXPECT_EQ(blockers[0]->GetIssue(), "disk");
    // A blocker without activityId reads as -1.
    EXPECT_EQ(blockers[0]->GetActivityId(), -1);
    EXPECT_EQ(blockers[1]->GetActivityId(), 3);
    // Solution is kept as compact JSON text.
    EXPECT_EQ(blockers[1]->GetSolution(), R"({"s":1})");
    EXPECT_EQ(sender_.Count(), 0u);

    // A plain task ignores its blockers.
    EXPECT_NO_THROW(parser_.ParseTaskJSON(TaskWith(R"(,"state":"completed","blockers":7)")));
}

TEST_F(ResponseParserTest, BlockerAnswerReadsCamelCaseTaskId) {
    const auto blocker = parser_.ParseBlockerJSON(
        R"({"id":4,"uuid":"b","taskId":9,"taskid":1,"issue":"i","solution":{"fix":"it"},"resolved":true})");
    EXPECT_EQ(blocker->GetId(), 4);
    // Only the camelCase "taskId" is read, so the answer gives 9 and the lowercase 1 is ignored.
    EXPECT_EQ(blocker->GetTaskId(), 9);
    EXPECT_EQ(blocker->GetActivityId(), -1);
    EXPECT_EQ(blocker->GetIssue(), "i");
    EXPECT_EQ(blocker->GetSolution(), R"({"fix":"it"})");
    // The "resolved":true in the answer is not taken, so a blocker read here is never resolved;
    // only heartbeat answers mark blockers resolved.
    EXPECT_FALSE(blocker->IsResolved());
}

TEST_F(ResponseParserTest, ActivityAndWorkflowMembers) {
    const auto activity = parser_.ParseActivityJSON(
        R"({"id":3,"uuid":"a","type":"step","state":"started","progress":{"total":10,"current":2},)"
        R"("context":{"k":"v"},"taskid":9,"parentActivityId":1,"result":{"code":"warning"}})");
    EXPECT_EQ(activity->GetId(), 3);
    EXPECT_TRUE(activity->IsStarted());
    EXPECT_EQ(activity->GetProgress().total, 10);
    EXPECT_EQ(activity->GetContext(), R"({"k":"v"})");
    // The activity reader ignores the lowercase "taskid" and "parentActivityId" members, so both
    // stay at -1.
    EXPECT_EQ(activity->GetTaskId(), -1);
    EXPECT_EQ(activity->GetParentActivityId(), -1);
    EXPECT_EQ(activity->GetService(), service_);
    ASSERT_NE(activity->GetExecutionResult(), nullptr);
    EXPECT_EQ(activity->GetExecutionResult()->code, ErrorCode::warning);

    const auto workflow =
        parser_.ParseWorkflowJSON(R"({"id":8,"uuid":"w","type":"wt","state":"started","progress":{"total":3}})");
    EXPECT_EQ(workflow->GetId(), 8);
    EXPECT_EQ(workflow->GetState(), State::started);
    // For a workflow, the state is read but IsStarted stays false even when the state is
    // "started".
    EXPECT_FALSE(workflow->IsStarted());
    EXPECT_EQ(workflow->GetProgress().total, 3);
}

TEST_F(ResponseParserTest, HeartbeatAnswer) {
    struct Case {
        const char* text;
        bool mustCancel;
        std::size_t blockers;
    };
    // mustCancel is true only for a JSON boolean; the string "true" and the number 1 both read as
    // false.
    const Case cases[] = {
        {R"({"mustCancel":"true"})", false, 0},
        {R"({"mustCancel":1})", false, 0},
        {R"({})", false, 0},
        {R"({"mustCancel":true,"resolvedBlockers":[{"id":7,"uuid":"b7","solution":"done"}]})", true, 1},
    };
    for (const auto& c : cases) {
        const auto heartbeat = parser_.ParseHeartbeatJSON(c.text);
        EXPECT_EQ(heartbeat.mustCancel, c.mustCancel) << c.text;
        // The answer carries no task id and no not-found or conflict flags, so these keep their
        // defaults.
        EXPECT_EQ(heartbeat.taskId, -1);
        EXPECT_FALSE(heartbeat.notFound || heartbeat.conflict);
        ASSERT_EQ(heartbeat.resolvedBlockers.size(), c.blockers) << c.text;
        if (c.blockers == 1) {
            EXPECT_EQ(heartbeat.resolvedBlockers[0]->GetId(), 7);
            // Each blocker listed under resolvedBlockers is marked resolved, and a string solution
            // is kept as quoted JSON.
            EXPECT_TRUE(heartbeat.resolvedBlockers[0]->IsResolved());
            EXPECT_EQ(heartbeat.resolvedBlockers[0]->GetSolution(), "\"done\"");
        }
    }
}

TEST(ResponseParserBinding, AssignedTaskNeedsASharedService) {
    Fakes::ScriptedSender sender;
    // Built on the stack so that no shared_ptr owns it: the assigned task must throw
    // std::bad_weak_ptr, while the enqueued plain task does not.
    Service unshared([] { return std::string(); }, sender.AsSender(), {});
    ResponseParser parser(&unshared);
    EXPECT_THROW(parser.ParseTaskJSON(std::string(R"({"uuid":"u","type":"T","queue":"q","state":"assigned"})")),
                 std::bad_weak_ptr);
    EXPECT_NO_THROW(parser.ParseTaskJSON(std::string(R"({"uuid":"u","type":"T","queue":"q","state":"enqueued"})")));
}

}  // namespace
}  // namespace Zembrix::Kzp::Tmgr

namespace Zembrix::Kzp::Tmgr {
namespace {

// Members of an unexpected type are refused with a runtime error, never by
// an internal check of the JSON library.
TEST(ResponseParserShapes, UnexpectedMemberTypesAreRuntimeErrors) {
    // A null service is enough here because every case must end in a runtime_error.
    const ResponseParser parser(nullptr);
    // Cases in order: id as a string, uuid as a number, missing uuid, progress as an array, total
    // as a string, a numeric resource id, blockers as an object, and an error object inside
    // result.
    const char* tasks[] = {
        R"({"id":"7","uuid":"u","type":"T","queue":"q"})",
        R"({"uuid":7,"type":"T","queue":"q"})",
        R"({"type":"T","queue":"q"})",
        R"({"uuid":"u","type":"T","queue":"q","progress":[1]})",
        R"({"uuid":"u","type":"T","queue":"q","progress":{"total":"7"}})",
        R"({"uuid":"u","type":"T","queue":"q","resource":{"id":5}})",
        R"({"uuid":"u","type":"T","queue":"q","state":"assigned","blockers":{}})",
        R"({"uuid":"u","type":"T","queue":"q","result":{"error":{"domain":"D"}}})",
    };
    for (const char* text : tasks) {
        EXPECT_THROW(parser.ParseTaskJSON(std::string(text)), std::runtime_error) << text;
    }
    EXPECT_THROW(parser.ParseTaskArrayJSON(R"({"items":{}})"), std::runtime_error);
    // A bare top-level array is accepted only when it is empty; with an item in it, the reader
    // refuses it.
    EXPECT_THROW(parser.ParseTaskArrayJSON(R"([{"uuid":"u","type":"T","queue":"q"}])"), std::runtime_error);
    EXPECT_THROW(parser.ParseHeartbeatJSON(R"([])"), std::runtime_error);
    EXPECT_THROW(parser.ParseHeartbeatJSON(R"({"resolvedBlockers":{}})"), std::runtime_error);
    EXPECT_THROW(parser.ParseBlockerJSON(std::string(R"({"uuid":"b","issue":5})")), std::runtime_error);
}

}  // namespace
}  // namespace Zembrix::Kzp::Tmgr
