/*
 * Drives UpdateStateManager over a real SQLite file in a scratch directory. The tests cover queue
 * scenarios written as short text steps; opening of new, old, damaged, missing and locked files;
 * rollback of failed writes; a dequeue that does not wait for a writer; and the list of
 * dynamically installed components. ParseRequest and ParseComponents turn compact text into
 * requests and component sets, Describe turns answers back into text, and DumpQueue reads the
 * stored rows, so every test compares plain strings. UpdateStateTest opens a fresh manager in
 * SetUp with logging at trace level, and LogCapture collects what it writes for the log checks.
 */
#include <ostream>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "UpdateTestSupport.h"
#include "common/SQLite.h"
#include "logger/Logger.h"
#include "update/StringConversions.h"
#include "update/UpdateStateManager.h"

using namespace Zembrix::Kzp;
using namespace Zembrix::Kzp::RemInst;
namespace fs = boost::filesystem;

namespace support = Zembrix::Kzp::Test;

namespace {

// Log channel the manager writes to; log expectations are counted on it alone.
const char* const kChannel = "UpdateStateManager";

// Splits on any whitespace, so runs of spaces never produce empty words.
std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

// "<agent|user> <full|comp> [+install] [-uninstall] ..."
UpdateRequest ParseRequest(const std::string& text) {
    const auto words = Words(text);
    UpdateRequest request;
    // Any first word other than user reads as agent, and any second word other than full as a
    // components update.
    request.requester = words.at(0) == "user" ? UpdateRequest::Requester::user : UpdateRequest::Requester::agent;
    request.type = words.at(1) == "full" ? UpdateRequest::Type::full_update : UpdateRequest::Type::components_update;
    // From the third word on, a leading '+' puts the rest in ToInstall and any other first
    // character puts it in ToUninstall, so the same name can land in both.
    for (std::size_t i = 2; i < words.size(); ++i) {
        (words[i][0] == '+' ? request.ToInstall : request.ToUninstall).insert(words[i].substr(1));
    }
    return request;
}

// "<name>:<state> ..."
Components ParseComponents(const std::string& text) {
    Components components;
    for (const std::string& word : Words(text)) {
        // The name is the text before the first colon and the state the text after it; an unknown
        // state name throws from ComponentStateFromString.
        const auto colon = word.find(':');
        components.insert({word.substr(0, colon), ComponentStateFromString(word.substr(colon + 1))});
    }
    return components;
}

// "none", "full" or "comp +a -b"; a request handed out must name the agent.
std::string Describe(const std::optional<UpdateRequest>& request) {
    if (!request) {
        return "none";
    }
    // Every request read back in these tests, including the ones a user wrote, must come out with
    // requester agent; a mismatch fails the test, but the text is still returned.
    EXPECT_EQ(request->requester, UpdateRequest::Requester::agent);
    // A full update prints only as full, whatever its lists hold.
    if (request->type == UpdateRequest::Type::full_update) {
        return "full";
    }
    std::string text = "comp";
    for (const auto& name : request->ToInstall) {
        text += " +" + name;
    }
    for (const auto& name : request->ToUninstall) {
        text += " -" + name;
    }
    return text;
}

// name:state pairs in the set's order, separated by single spaces; an empty set gives the empty
// string.
std::string Describe(const Components& components) {
    std::string text;
    for (const auto& component : components) {
        text += (text.empty() ? "" : " ") + component.name + ":" + ToString(component.state);
    }
    return text;
}

class UpdateStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Trace severity lets the debug and trace lines the tests look for reach the log capture.
        Logger::Get().SetSeverityLevel(trace);
        // Each test opens a new manager on a new file in its own scratch directory.
        manager_ = std::make_unique<UpdateStateManager>(Path());
    }
    std::string Path() const { return (dir_ / "update_state.sqlite").string(); }
    std::vector<std::string> Queue() const { return support::DumpQueue(Path()); }

    support::ScratchDir dir_;
    support::LogCapture log_;
    std::unique_ptr<UpdateStateManager> manager_;
};

// --- The queue, scenario by scenario -------------------------------------------

enum class Op { Set, Enqueue, EnqueueIfEmpty, Dequeue, Peek, Complete };

// arg is request or component text and goes unused for Dequeue, Peek and Complete; expect is
// compared only for the enqueue and read steps.
struct Step {
    Op op;
    const char* arg;
    const char* expect;  // enqueue result name, or Describe() of the answer
};

// queue lists the stored rows expected after the last step; logged texts must appear at least once
// on kChannel, and notLogged texts never.
struct Scenario {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> queue;
    const char* view;  // Describe() of GetComponents() at the end
    std::vector<std::string> logged = {};
    std::vector<std::string> notLogged = {};
};

void PrintTo(const Scenario& c, std::ostream* os) { *os << c.name; }

class QueueScenario : public UpdateStateTest, public ::testing::WithParamInterface<Scenario> {};

// Steps share one manager and one file, and SCOPED_TRACE tags each failure with the index of its
// step.
TEST_P(QueueScenario, Runs) {
    const Scenario& scenario = GetParam();
    int index = 0;
    for (const Step& step : scenario.steps) {
        SCOPED_TRACE("step " + std::to_string(index++));
        switch (step.op) {
            case Op::Set:
                manager_->SetComponents(ParseComponents(step.arg));
                break;
            case Op::Enqueue:
                EXPECT_EQ(ToString(manager_->EnqueueUpdateRequest(ParseRequest(step.arg))), step.expect);
                break;
            case Op::EnqueueIfEmpty:
                EXPECT_EQ(ToString(manager_->EnqueueUpdateRequest(ParseRequest(step.arg),
                                                                  UpdateRequestEnqueueRules{true})),
                          step.expect);
                break;
            case Op::Dequeue:
                EXPECT_EQ(Describe(manager_->DequeueUpdateRequest()), step.expect);
                break;
            case Op::Peek:
                EXPECT_EQ(Describe(manager_->PeekUpdateRequest()), step.expect);
                break;
            case Op::Complete:
                manager_->CompleteUpdateRequestInProgress();
                break;
        }
    }
    EXPECT_EQ(Queue(), scenario.queue);
    // Queued actions show in the view: a not-installed component with a waiting install reads as
    // installing.
    EXPECT_EQ(Describe(manager_->GetComponents()), scenario.view);
    for (const auto& text : scenario.logged) {
        EXPECT_TRUE(log_.Count(kChannel, text) > 0) << text;
    }
    for (const auto& text : scenario.notLogged) {
        EXPECT_EQ(log_.Count(kChannel, text), 0u) << text;
    }
}

// An empty components request is up_to_date and writes nothing. An agent components request
// conflicts with a waiting or running full update, while the user's is written. A second waiting
// full update only counts as accepted_copy, and a full update's install list is not stored. Agent
// requests unite into one row under a new id, opposite actions cancel out, and satisfied or
// unknown actions are dropped with a log line. Actions the request in progress already does are
// accepted without a write. User requests are written unchanged and served first, oldest first.
const Scenario kScenarios[] = {
    {"EmptyComponentRequestIsUpToDate",
     {{Op::Enqueue, "agent comp", "up_to_date"}, {Op::Enqueue, "user comp", "up_to_date"}},
     {},
     ""},
    {"AgentComponentChangeConflictsWithWaitingFullUpdateUserChangeIsWritten",
     {{Op::Set, "a:not_installed", ""},
      {Op::Enqueue, "agent full", "accepted"},
      {Op::Enqueue, "agent comp +a", "full_update_conflict"},
      {Op::Enqueue, "user comp +a", "accepted"}},
     {"1 enqueued full_update agent", "2 enqueued components_update user install:a"},
     "a:installing"},
    {"AgentComponentChangeConflictsWithFullUpdateInProgress",
     {{Op::Set, "a:installed", ""},
      {Op::Enqueue, "agent full", "accepted"},
      {Op::Dequeue, "", "full"},
      {Op::Enqueue, "agent comp -a", "full_update_conflict"}},
     {"1 in_progress full_update agent"},
     "a:installed"},
    {"FullUpdateIsStoredOnceWhileWaitingAndAgainBesideOneInProgress",
     {{Op::Enqueue, "user full +x", "accepted"},
      {Op::Enqueue, "agent full", "accepted_copy"},
      {Op::Dequeue, "", "full"},
      {Op::Enqueue, "agent full", "accepted"},
      {Op::Enqueue, "user full", "accepted_copy"}},
     {"1 in_progress full_update agent", "2 enqueued full_update agent"},
     "",
     {"Queue already contains enqueued full update request"}},
    {"AgentRequestsUniteUnderANewId",
     {{Op::Set, "a:not_installed b:not_installed", ""},
      {Op::Enqueue, "agent comp +a", "accepted"},
      {Op::Enqueue, "agent comp +b", "accepted"}},
     {"2 enqueued components_update agent install:a install:b"},
     "a:installing b:installing",
     {"Request is not changed after consolidation.",
      "Unite with last enqueued update request: {Type: components_update, ToInstall: [a, ], ToUninstall: []}",
      "Request after consolidation: {Type: components_update, ToInstall: [a, b, ], ToUninstall: []}"}},
    {"OppositeAgentActionsCancelOut",
     {{Op::Set, "a:not_installed", ""},
      {Op::Enqueue, "agent comp +a", "accepted"},
      {Op::Enqueue, "agent comp -a", "up_to_date"}},
     {},
     "a:not_installed",
     {"Both installation and uninstallation is requested for component: a. Collapsing it."}},
    {"SatisfiedAndUnknownActionsAreDropped",
     {{Op::Set, "a:installed b:not_installed", ""},
      {Op::Enqueue, "agent comp +a", "up_to_date"},
      {Op::Enqueue, "agent comp -b", "up_to_date"},
      {Op::Enqueue, "agent comp +z", "up_to_date"},
      {Op::Enqueue, "agent comp -a +b -y", "accepted"}},
     {"1 enqueued components_update agent uninstall:a install:b"},
     "a:uninstalling b:installing",
     {"Component a is installed, but there is installation request for it. Ignoring this request.",
      "Component b is not installed, but there is uninstallation request for it. Ignoring this request.",
      "Component z is not known to the system (not reported by product_info). Ignoring installation request.",
      "Component y is not known to the system (not reported by product_info). Ignoring uninstallation request."}},
    {"WhatTheRequestInProgressDoesIsAcceptedWithoutWriting",
     {{Op::Set, "a:not_installed", ""},
      {Op::Enqueue, "agent comp +a", "accepted"},
      {Op::Dequeue, "", "comp +a"},
      {Op::Enqueue, "agent comp +a", "accepted"},
      {Op::Enqueue, "agent comp -a", "accepted"}},
     {"1 in_progress components_update agent install:a", "2 enqueued components_update agent uninstall:a"},
     "a:installing",
     {"Removing intersection with update request currently in progress"}},
    {"UserRequestIsWrittenUnchangedAndLeavesTheAgentsWaitingRequest",
     {{Op::Set, "a:installed b:not_installed", ""},
      {Op::Enqueue, "agent comp +b", "accepted"},
      {Op::Enqueue, "user comp +a +z", "accepted"}},
     {"1 enqueued components_update agent install:b", "2 enqueued components_update user install:a install:z"},
     "a:uninstalling b:installing"},
    {"RulesAskingForAnEmptyQueueRefuseWithoutAResultLine",
     {{Op::Set, "a:not_installed", ""},
      {Op::Enqueue, "user comp +a", "accepted"},
      {Op::Dequeue, "", "comp +a"},
      {Op::EnqueueIfEmpty, "agent full", "not_allowed"}},
     {"1 in_progress components_update user install:a"},
     "a:installing",
     {"Request is not accepted because queue is not empty"},
     {"Result: not_allowed"}},
    {"RulesAskingForAnEmptyQueueAcceptOnAnEmptyQueue",
     {{Op::EnqueueIfEmpty, "agent full", "accepted"}},
     {"1 enqueued full_update agent"},
     "",
     {"Result: accepted"}},
    {"UserFirstThenTheAgentsRequestIsConsolidatedAgainAfterCompletion",
     {{Op::Set, "a:not_installed b:not_installed c:not_installed d:not_installed", ""},
      {Op::Enqueue, "agent comp +a", "accepted"},
      {Op::Enqueue, "agent comp +b", "accepted"},
      {Op::Enqueue, "agent comp +c", "accepted"},
      {Op::Enqueue, "user comp +d", "accepted"},
      {Op::Peek, "", "comp +d"},
      {Op::Peek, "", "comp +d"},
      {Op::Dequeue, "", "comp +d"},
      {Op::Dequeue, "", "none"},
      {Op::Peek, "", "comp +a +b +c"},
      {Op::Complete, "", ""},
      {Op::Dequeue, "", "comp +a +b +c"}},
     {"5 in_progress components_update agent install:a install:b install:c"},
     "a:installing b:installing c:installing d:not_installed",
     {"User-requested update request successfully dequeued.", "Update request successfully dequeued.",
      "Attempt to dequeue update request but already there is update request in progress.",
      "Starting consolidation on current update completion."}},
    {"CompletionDropsAWaitingRequestThatTheFinishedUpdateSatisfied",
     {{Op::Set, "a:not_installed", ""},
      {Op::Enqueue, "user comp +a", "accepted"},
      {Op::Enqueue, "agent comp +a", "accepted"},
      {Op::Dequeue, "", "comp +a"},
      {Op::Set, "a:installed", ""},
      {Op::Complete, "", ""},
      {Op::Dequeue, "", "none"}},
     {},
     "a:installed"},
    {"CompletionWithNothingInProgressChangesNothing",
     {{Op::Enqueue, "agent full", "accepted"}, {Op::Complete, "", ""}},
     {"1 enqueued full_update agent"},
     "",
     {"CompleteUpdateRequestInProgress request received but there are no update requests in progress."}},
    {"EmptyComponentSetDeletesEveryComponentAndTheRequestsLeftWithout",
     {{Op::Set, "a:not_installed b:not_installed", ""},
      {Op::Enqueue, "agent comp +a", "accepted"},
      {Op::Dequeue, "", "comp +a"},
      {Op::Enqueue, "agent full", "accepted"},
      {Op::Enqueue, "user comp +b +c", "accepted"},
      {Op::Set, "", ""}},
     {"3 enqueued components_update user install:c"},
     ""},
    // Holds only while recursive triggers stay off: INSERT OR REPLACE of a
    // stored component must not fire the delete trigger.
    {"StateChangeKeepsQueuedActions",
     {{Op::Set, "a:not_installed b:not_installed", ""},
      {Op::Enqueue, "agent comp +a", "accepted"},
      {Op::Dequeue, "", "comp +a"},
      {Op::Set, "a:installed b:not_installed", ""}},
     {"1 in_progress components_update agent install:a"},
     "a:uninstalling b:not_installed"},
    {"DroppingAComponentDropsItsActionsAndEveryFullUpdate",
     {{Op::Set, "a:not_installed b:not_installed c:not_installed", ""},
      {Op::Enqueue, "agent comp +a +b", "accepted"},
      {Op::Dequeue, "", "comp +a +b"},
      {Op::Enqueue, "agent full", "accepted"},
      {Op::Enqueue, "user comp +a +c", "accepted"},
      {Op::Set, "b:not_installed c:not_installed", ""}},
     {"1 in_progress components_update agent install:b", "3 enqueued components_update user install:c"},
     "b:installing c:installing"},
    {"ComponentResetConsolidatesTheWaitingAgentRequestAgain",
     {{Op::Set, "a:not_installed b:not_installed", ""},
      {Op::Enqueue, "agent comp +a +b", "accepted"},
      {Op::Set, "a:installed b:not_installed", ""}},
     {"2 enqueued components_update agent install:b"},
     "a:installed b:installing",
     {"Starting consolidation on components reset."}},
    {"UserRequestsAreServedFirstInFirstOut",
     {{Op::Set, "a:not_installed b:not_installed", ""},
      {Op::Enqueue, "user comp +a", "accepted"},
      {Op::Enqueue, "user comp +b", "accepted"},
      {Op::Peek, "", "comp +a"},
      {Op::Dequeue, "", "comp +a"}},
     {"1 in_progress components_update user install:a", "2 enqueued components_update user install:b"},
     "a:installing b:installing"},
};

// The empty-queue rule gives not_allowed without a Result line while anything is in progress.
// While one request is in progress a dequeue gives none. Completing reconsolidates the agent's
// waiting request, which comes back as id 5 after the earlier writes took ids up to 4, and drops
// one the finished update satisfied. A component reset reconsolidates too. Deleting a component
// drops its actions, every full update and any request left with no action.
INSTANTIATE_TEST_SUITE_P(Edges, QueueScenario, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Opening ---------------------------------------------------------------------

TEST_F(UpdateStateTest, NewFileGetsTablesAndTrigger) {
    // Lists the user tables and triggers, leaving out SQLite's own sqlite_ objects, ordered by
    // type then name so the comparison does not depend on creation order.
    SQLConnection connection(Path(), true);
    auto statement =
        connection.CreateStatement("SELECT type, name FROM sqlite_master WHERE type IN ('table','trigger') "
                                   "AND name NOT LIKE 'sqlite_%' ORDER BY type, name");
    std::vector<std::string> objects;
    while (statement->Step()) {
        objects.push_back(statement->GetText(0) + " " + statement->GetText(1));
    }
    EXPECT_EQ(objects, (std::vector<std::string>{"table component", "table dynamically_installed_components",
                                                 "table update_queue", "table update_queue_component",
                                                 "trigger cleanup_update_queue_after_component_delete"}));
    // The creation SQL goes to the log as it runs, here for the update_queue_component table.
    EXPECT_TRUE(log_.Contains("TABLE update_queue_component"));
}

TEST(UpdateStateOpening, OldQueueWithoutRequesterIsMigratedAndItsRowsReadAsAgent) {
    support::ScratchDir dir;
    const std::string path = (dir / "update_state.sqlite").string();
    {
        // An update_queue from before the requester column, holding one waiting full update.
        SQLConnection old(path, false);
        old.ExecuteStatement(
            "CREATE TABLE update_queue(id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, state TEXT NOT NULL, "
            "type TEXT NOT NULL);"
            "INSERT INTO update_queue (state, type) VALUES ('enqueued', 'full_update');");
    }
    // Opening adds the missing column; the old row then reads as requested by the agent and can be
    // dequeued.
    UpdateStateManager manager(path);
    EXPECT_EQ(support::DumpQueue(path), (std::vector<std::string>{"1 enqueued full_update agent"}));
    EXPECT_EQ(Describe(manager.DequeueUpdateRequest()), "full");
    // A second opening finds the column and leaves the table alone.
    EXPECT_NO_THROW(UpdateStateManager again(path));
}

// Files that exist but cannot be used must make the constructor throw SQLException naming the
// path, and they must keep their size, so the manager never replaces them with an empty database.
// A path under a missing directory throws as well.
TEST(UpdateStateOpening, UnusableFileFailsWithItsPathNeverStartsEmpty) {
    support::ScratchDir dir;
    struct Case {
        const char* name;
        std::string content;
    };
    // A valid first page with the second (a table's root) overwritten: the
    // schema reads, the table does not.
    std::string damaged;
    {
        const std::string good = (dir / "good.sqlite").string();
        {
            UpdateStateManager manager(good);
            UpdateRequest request;
            request.type = UpdateRequest::Type::full_update;
            manager.EnqueueUpdateRequest(request);
        }
        std::ifstream in(good, std::ios::binary);
        damaged.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // Bytes 4096 to 8191 must lie inside the file before they are overwritten.
        ASSERT_GT(damaged.size(), 8192u);
        for (std::size_t i = 4096; i < 8192; ++i) {
            damaged[i] = '\x5a';
        }
    }
    const Case cases[] = {{"text", "this is not a database, and it is long enough to have a header......."},
                          {"damaged", damaged}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / (std::string(c.name) + ".sqlite");
        {
            std::ofstream out(file.string(), std::ios::binary);
            out << c.content;
        }
        try {
            UpdateStateManager manager(file.string());
            FAIL() << "opened";
        } catch (const SQLException& e) {
            EXPECT_NE(std::string(e.what()).find("Cannot use the update-state database \"" + file.string() + "\""),
                      std::string::npos)
                << e.what();
        }
        EXPECT_EQ(fs::file_size(file), c.content.size()) << "the file was changed";
    }
    EXPECT_THROW(UpdateStateManager((dir / "missing" / "update_state.sqlite").string()), SQLException);
}

TEST(UpdateStateOpening, WaitsForAnotherProcessHoldingTheFile) {
    support::ScratchDir dir;
    const std::string path = (dir / "update_state.sqlite").string();
    { UpdateStateManager create(path); }
    // A second connection takes an exclusive transaction, so the file is locked when the manager
    // opens it on another thread.
    SQLConnection other(path, false);
    other.ExecuteStatement("BEGIN EXCLUSIVE;");
    auto opening = std::async(std::launch::async, [&path] { UpdateStateManager manager(path); });
    // Long enough for the opening to meet the lock; were it refused at once,
    // the future holds the failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    other.ExecuteStatement("COMMIT;");
    // get() rethrows any failure of the opening, so a refusal instead of a wait fails here.
    EXPECT_NO_THROW(opening.get());
}

// --- Failures --------------------------------------------------------------------------

TEST_F(UpdateStateTest, PrimaryKeyViolationRollsTheEnqueueBack) {
    manager_->SetComponents(ParseComponents("a:not_installed"));
    ASSERT_EQ(manager_->EnqueueUpdateRequest(ParseRequest("agent comp +a")), UpdateRequestEnqueueResult::accepted);

    // Installing and uninstalling b in one request stores two rows for the same component of the
    // same request, which the key refuses; the low byte of the error code carries the primary
    // result code.
    try {
        manager_->EnqueueUpdateRequest(ParseRequest("user comp +b -b"));
        FAIL() << "accepted";
    } catch (const SQLException& e) {
        EXPECT_EQ(e.code & 0xff, 19) << e.what();  // SQLITE_CONSTRAINT
    }
    EXPECT_EQ(Queue(), (std::vector<std::string>{"1 enqueued components_update agent install:a"}));

    // The connection is usable again, with no transaction left open, and the
    // rolled-back id is handed out anew.
    EXPECT_EQ(manager_->EnqueueUpdateRequest(ParseRequest("user comp +c")), UpdateRequestEnqueueResult::accepted);
    EXPECT_EQ(Queue(), (std::vector<std::string>{"1 enqueued components_update agent install:a",
                                                 "2 enqueued components_update user install:c"}));
}

TEST_F(UpdateStateTest, ComponentStatesThatAreDerivedAreRefusedBeforeAnyWrite) {
    manager_->SetComponents(ParseComponents("a:installed"));
    try {
        // a comes first in the new set, yet nothing is written: the derived state of b is refused
        // before any row changes.
        manager_->SetComponents(ParseComponents("a:not_installed b:installing"));
        FAIL() << "accepted";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Component b has state installing which is not allowed to set externally.");
    }
    EXPECT_EQ(Describe(manager_->GetComponents()), "a:installed");
}

TEST_F(UpdateStateTest, UnknownStoredActionFailsTheRead) {
    {
        SQLConnection connection(Path(), false);
        // A stored action the reader does not know; the insert gets id 1 because the table is
        // empty.
        connection.ExecuteStatement(
            "INSERT INTO update_queue (state, type) VALUES ('in_progress', 'components_update');"
            "INSERT INTO update_queue_component VALUES (1, 'a', 'reinstall');");
    }
    try {
        // Reading the request in progress throws std::logic_error naming the action and the
        // component.
        manager_->GetUpdateRequestInProgress();
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Unknown action reinstall for component a");
    }
}

TEST_F(UpdateStateTest, AFailingWriteOfAComponentResetLeavesEveryStoredStateAsItWas) {
    // c is left out of the failing reset below, so a successful reset would delete it; after the
    // failure it must still be there.
    manager_->SetComponents(ParseComponents("a:installed c:not_installed"));
    {
        SQLConnection connection(Path(), false);
        connection.ExecuteStatement(
            "CREATE TRIGGER refuse_b BEFORE INSERT ON component WHEN NEW.name = 'b' "
            "BEGIN SELECT RAISE(ABORT, 'b refused'); END;");
    }

    // a is written before b fails; nothing of it may stay.
    EXPECT_THROW(manager_->SetComponents(ParseComponents("a:not_installed b:installed")), SQLException);
    EXPECT_EQ(Describe(manager_->GetComponents()), "a:installed c:not_installed");

    // No transaction is left open on the shared connection.
    manager_->SetComponents(ParseComponents("a:not_installed"));
    // Leaving c out now deletes it, as a reset does.
    EXPECT_EQ(Describe(manager_->GetComponents()), "a:not_installed");
}

// --- Concurrency ------------------------------------------------------------------------

TEST_F(UpdateStateTest, DequeueDoesNotWaitForAWriterHoldingTheLock) {
    // The agent's install of a waits in the queue before the writer adds the user's uninstall.
    manager_->SetComponents(ParseComponents("a:not_installed"));
    ASSERT_EQ(manager_->EnqueueUpdateRequest(ParseRequest("agent comp +a")), UpdateRequestEnqueueResult::accepted);

    // The writer logs its result while it still holds the lock; the gate
    // keeps it there.
    support::LogGate gate("Result: ");
    auto writer = std::async(std::launch::async,
                             [this] { return manager_->EnqueueUpdateRequest(ParseRequest("user comp -a")); });
    // The timeout bounds the wait, so a writer that never logs fails the test instead of hanging
    // it.
    ASSERT_EQ(gate.Reached().wait_for(std::chrono::seconds(30)), std::future_status::ready);

    // Dequeue finds the lock held and answers none at once, logging once at debug level instead of
    // waiting.
    EXPECT_EQ(Describe(manager_->DequeueUpdateRequest()), "none");
    EXPECT_EQ(log_.Count(kChannel, debug, "Couldn't acquire dbMutex lock. Returning boost::none."), 1u);

    gate.Release();
    EXPECT_EQ(writer.get(), UpdateRequestEnqueueResult::accepted);
    // The user's uninstall is served before the agent's waiting install.
    EXPECT_EQ(Describe(manager_->DequeueUpdateRequest()), "comp -a");
}

// --- Dynamically installed components ---------------------------------------------------

TEST_F(UpdateStateTest, DynamicallyInstalledComponentsFollowAgentComponentRequests) {
    struct Refused {
        const char* request;
        const char* log;
    };
    // Only agent components requests with at least one action are taken; each refusal returns
    // false and logs its reason as an error.
    for (const Refused& refused : {Refused{"agent full +a", "Wrong request type: full_update"},
                                   Refused{"user comp +a", "Wrong requester: user"},
                                   Refused{"agent comp", "No components provided"}}) {
        EXPECT_FALSE(manager_->UpdateDynamicallyInstalledComponents(ParseRequest(refused.request)));
        EXPECT_TRUE(log_.Has(kChannel, error, refused.log)) << refused.log;
    }
    // Refused requests leave the list empty.
    EXPECT_TRUE(manager_->GetDynamicallyInstalledComponents().empty());

    EXPECT_TRUE(manager_->UpdateDynamicallyInstalledComponents(ParseRequest("agent comp +a +b +o'x")));
    EXPECT_TRUE(manager_->UpdateDynamicallyInstalledComponents(ParseRequest("agent comp +c -a -zz")));
    // Installs add names and uninstalls remove them, an uninstall of a name not in the list does
    // nothing, and a name with a quote is stored as written.
    EXPECT_EQ(manager_->GetDynamicallyInstalledComponents(), (std::set<std::string>{"b", "c", "o'x"}));
    // Nothing of it touches the queue.
    EXPECT_TRUE(Queue().empty());
}

}  // namespace
