/*
 * Tests Activity, Blocker and BlockerCollection against a real Service whose HTTP traffic goes to
 * a ScriptedSender, which answers with the replies set through Queue and SetDefault and records
 * each request. ActivityTest binds an activity to the service by posting it, then drives start,
 * progress, completion and blockers, and checks both the requests sent and the local state left
 * after accepted and refused answers. BlockerCollectionTest checks which blockers are posted and
 * how deletion and resolution match entries. The last two tests drive a collection from two
 * threads: one checks that it stays whole, the other that a resolved flag is never seen without
 * its solution.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "ScriptedSender.h"
#include "tasks/Activity.h"
#include "tasks/Blocker.h"
#include "tasks/Service.h"

namespace Zembrix::Kzp::Tmgr {
namespace {

using Fakes::Reply;
using Zembrix::Kzp::Test::LogCapture;

// Fixture that owns one scripted sender and a Service built on it with a fixed token, so every
// request an activity makes can be counted and inspected.
class ActivityTest : public ::testing::Test {
protected:
    // An activity as the service client leaves it after a successful post.
    std::unique_ptr<Activity> Posted(Id id = 3) {
        // Task id 40 reappears in the blocker post body below, as "taskid":40.
        auto activity = std::make_unique<Activity>("step", 40, TaskBase::ProgressSettings{}, ContextMap{});
        // The id in this 201 answer is what later URLs carry, as in /activities/3/started, so its
        // value must match the targets the tests expect.
        sender_.Queue({201, R"({"id":)" + std::to_string(id) + R"(,"uuid":"a","type":"step"})"});
        service_->PostActivity(*activity);
        // Every request after the post is answered 204 unless a test queues something else.
        sender_.SetDefault({204});
        return activity;
    }
    // Count of requests since a snapshot; tests take the snapshot just before the calls that must
    // stay silent.
    std::size_t SentSince(std::size_t before) const { return sender_.Count() - before; }

    Fakes::ScriptedSender sender_;
    std::shared_ptr<Service> service_ =
        std::make_shared<Service>([] { return std::string("t"); }, sender_.AsSender(), std::vector<std::string>{});
};

TEST_F(ActivityTest, ProgressAndCompletionOnlyWhileStarted) {
    auto activity = Posted();
    auto before = sender_.Count();
    // Progress is ignored before a start: nothing is sent and the stored value stays 0.
    activity->SetProgress(10);  // not started yet
    EXPECT_EQ(SentSince(before), 0u);
    EXPECT_EQ(activity->GetProgress().current, 0);

    // A nullopt result means the start was accepted; a refused start returns the service's error
    // code instead.
    EXPECT_EQ(activity->SetStarted(), std::nullopt);
    EXPECT_EQ(sender_.Last().target, "/api/task_manager/v2/activities/3/started");
    EXPECT_TRUE(activity->IsStarted());
    before = sender_.Count();
    EXPECT_EQ(activity->SetStarted(), std::nullopt);  // already started: nothing sent
    EXPECT_EQ(SentSince(before), 0u);

    activity->SetProgress(70000);
    EXPECT_EQ(sender_.Last().target, "/api/task_manager/v2/activities/3/progress?value=70000");
    // The request carries 70000 unchanged, but the stored current value is expected to be 4464,
    // which is 70000 − 65536.
    EXPECT_EQ(activity->GetProgress().current, 4464);

    activity->AddWarning(Err::DomainError("D", "W", "slow"));
    // The completion body joins the code, the error, the payload and the warnings gathered by
    // AddWarning, in that order.
    activity->SetCompleted(ErrorCode::warning, Err::DomainError("D", "C", "R"), "p");
    EXPECT_EQ(sender_.Last().target, "/api/task_manager/v2/activities/3/completed");
    EXPECT_EQ(sender_.Last().body, R"({"code":"warning","error":{"domain":"D","code":"C","reason":"R"},)"
                                   R"("payload":"p","warnings":[{"domain":"D","code":"W","reason":"slow"}]})");
    EXPECT_TRUE(activity->IsCompleted());
    // A completed activity no longer counts as started, so later progress and completion calls are
    // dropped.
    EXPECT_FALSE(activity->IsStarted());
    ASSERT_NE(activity->GetExecutionResult(), nullptr);
    EXPECT_EQ(activity->GetExecutionResult()->payload, "p");

    before = sender_.Count();
    // Neither call may send once the activity is completed.
    activity->SetProgress(5);
    activity->SetCompleted(ErrorCode::ok, Err::DomainError("D", "C", "R"), "");
    EXPECT_EQ(SentSince(before), 0u);
}

TEST_F(ActivityTest, RefusedCompletionLeavesItStartedForAnotherTry) {
    auto activity = Posted();
    activity->SetStarted();
    // Only the completion request gets the 500; the second try below falls back to the 204
    // default.
    sender_.Queue({500, "x"});
    activity->SetCompleted(ErrorCode::ok, Err::DomainError("D", "C", "R"), "");
    // On a refused completion no state changes and no result is stored, so the same call can be
    // repeated.
    EXPECT_TRUE(activity->IsStarted());
    EXPECT_FALSE(activity->IsCompleted());
    EXPECT_EQ(activity->GetExecutionResult(), nullptr);
    const auto before = sender_.Count();
    activity->SetCompleted(ErrorCode::ok, Err::DomainError("D", "C", "R"), "");
    EXPECT_EQ(SentSince(before), 1u);
    EXPECT_TRUE(activity->IsCompleted());
}

TEST_F(ActivityTest, RefusedStartIsReportedByCodeAndLogged) {
    LogCapture log;
    auto activity = Posted(8);
    // The third field is the reason phrase, which the logged message shows before the body.
    sender_.Queue({401, "no", "Unauthorized"});
    const auto code = activity->SetStarted();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, ServiceException::NotAuthorized);
    EXPECT_FALSE(activity->IsStarted());
    // The log line holds the activity id, the reason phrase and the body on a new line.
    EXPECT_TRUE(log.Has("Activity", error, "Failed to start activity[8] with TMGR Service error: Unauthorized:\nno"));
}

TEST_F(ActivityTest, AssignedStateRefusesStartAndBlockers) {
    auto activity = Posted();
    // Setting the state to assigned makes both SetStarted and AddBlocker throw the same
    // logic_error before any request.
    activity->SetState(State::assigned);
    for (const auto& call : std::vector<std::function<void()>>{[&] { activity->SetStarted(); },
                                                               [&] { activity->AddBlocker("x"); }}) {
        try {
            call();
            // Reached only if the call returned without throwing.
            ADD_FAILURE() << "no exception";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "Activity is not registered on TMS");
        }
    }
}

TEST_F(ActivityTest, WithoutServiceNothingIsSentAndNothingBreaks) {
    LogCapture log;
    Activity activity("step", 40, {}, {});
    sender_.Queue({204});
    // A 204 answer carries no body, so the activity is never bound to a service.
    service_->PostActivity(activity);  // answered 204: never bound
    ASSERT_EQ(activity.GetService(), nullptr);
    const auto before = sender_.Count();
    EXPECT_EQ(activity.SetStarted(), std::nullopt);
    EXPECT_FALSE(activity.IsStarted());
    EXPECT_EQ(activity.AddBlocker("disk"), nullptr);
    EXPECT_TRUE(activity.GetBlockers().empty());
    // With no service every call below is a no-op that logs at debug level; MarkStarted does not
    // make later progress or completion count.
    activity.MarkStarted();
    activity.SetProgress(4);
    activity.SetCompleted(ErrorCode::ok, Err::DomainError("D", "C", "R"), "");
    EXPECT_FALSE(activity.IsCompleted());
    EXPECT_EQ(activity.GetProgress().current, 0);
    EXPECT_EQ(SentSince(before), 0u);
    // At least four of the calls log "has no service"; the exact count is not pinned.
    EXPECT_GE(log.Count("Activity", debug, "has no service"), 4u);
}

TEST_F(ActivityTest, BlockersOfAnActivity) {
    auto activity = Posted(3);
    EXPECT_TRUE(activity->GetBlockers().empty());
    // A blocker that matches nothing is reported as not deleted, and no resolved entries means
    // zero deletions.
    EXPECT_FALSE(activity->DeleteBlocker(Blocker("x", 1, -1)));
    EXPECT_EQ(activity->DeleteResolvedBlockers(), 0u);

    // A refused post keeps nothing, so the list stays empty.
    sender_.Queue({500, "no"});
    EXPECT_EQ(activity->AddBlocker("refused"), nullptr);
    EXPECT_TRUE(activity->GetBlockers().empty());

    sender_.Queue({201, R"({"id":21,"uuid":"b21","taskId":40,"activityId":3})"});
    const auto blocker = activity->AddBlocker("disk");
    ASSERT_NE(blocker, nullptr);
    // The post body joins the task id given at construction, the issue and the activity's id.
    EXPECT_EQ(sender_.Last().body, R"({"taskid":40,"issue":"disk","activityId":3})");
    EXPECT_EQ(blocker->GetId(), 21);
    EXPECT_EQ(blocker->GetUUID(), "b21");

    // A default-constructed blocker carrying only the id and a solution is enough for
    // ResolveBlockers to find entry 21, and it marks that entry resolved.
    Blocker resolved;
    resolved.SetId(21);
    resolved.SetSolution("fixed");
    activity->ResolveBlockers({std::make_shared<Blocker>(resolved)});
    ASSERT_EQ(activity->GetBlockers().size(), 1u);
    EXPECT_TRUE(activity->GetBlockers()[0]->IsResolved());
    // Resolved entries are deleted by id with a DELETE request and then drop out of the list.
    EXPECT_EQ(activity->DeleteResolvedBlockers(), 1u);
    EXPECT_EQ(sender_.Last().method, "DELETE");
    EXPECT_EQ(sender_.Last().target, "/api/task_manager/v2/blockers/21");
    EXPECT_TRUE(activity->GetBlockers().empty());
}

// Two blockers match by id when both have one (anything but -1), otherwise by uuid; each case is
// checked both ways so the operator is shown to be symmetric.
TEST(BlockerEquality, ByIdWhenBothHaveOneElseByUuid) {
    auto make = [](Id id, const char* uuid) {
        Blocker blocker("issue", 1, -1);
        blocker.SetId(id);
        blocker.SetUUID(uuid);
        return blocker;
    };
    struct Case {
        Blocker a;
        Blocker b;
        bool equal;
        const char* name;
    };
    // Row four compares id 1 with id -1: only one side has an id, so the uuids decide. The last
    // row shows two empty uuids still count as equal.
    const Case cases[] = {
        {make(-1, ""), make(-1, ""), true, "both blank"},
        {make(1, "x"), make(1, "y"), true, "same id, other uuid"},
        {make(1, "x"), make(2, "x"), false, "other id, same uuid"},
        {make(1, "x"), make(-1, "x"), true, "one id, same uuid"},
        {make(1, "x"), make(-1, "y"), false, "one id, other uuid"},
        {make(1, ""), make(-1, ""), true, "one id, both uuids empty"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.name;
        EXPECT_EQ(c.b == c.a, c.equal) << c.name;
    }
}

class BlockerCollectionTest : public ActivityTest {
protected:
    static Blocker Registered(Id id, const std::string& uuid) {
        Blocker blocker("issue " + uuid, 40, -1);
        blocker.SetId(id);
        blocker.SetUUID(uuid);
        return blocker;
    }
    // Runs after the fixture's members are built, so 204 becomes the default for every test here.
    void SetUp() override { sender_.SetDefault({204}); }
    BlockerCollection collection_{service_};
};

TEST_F(BlockerCollectionTest, PostsOnlyBlockersWithoutIdOrUuid) {
    struct Case {
        Id id;
        const char* uuid;
        bool posted;
    };
    // A blocker is posted unless it already has both an id and a uuid; only the last row is kept
    // as given.
    const Case cases[] = {{-1, "", true}, {5, "", true}, {-1, "u", true}, {5, "u", false}};
    sender_.SetDefault({201, R"({"id":77,"uuid":"from-service","taskId":40})"});
    for (const auto& c : cases) {
        Blocker blocker("i", 40, -1);
        blocker.SetId(c.id);
        blocker.SetUUID(c.uuid);
        const auto before = sender_.Count();
        const auto kept = collection_.AddBlocker(blocker);
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(SentSince(before), c.posted ? 1u : 0u) << c.id << c.uuid;
        // A posted blocker takes the id from the service's answer (77); a kept one keeps its own.
        EXPECT_EQ(kept->GetId(), c.posted ? 77 : c.id);
        EXPECT_EQ(kept->GetIssue(), "i");
    }
}

TEST_F(BlockerCollectionTest, RefusedPostKeepsNothing) {
    sender_.Queue({400, "bad"});
    // A refused post returns null and adds no entry.
    EXPECT_EQ(collection_.AddBlocker(Blocker("i", 40, -1)), nullptr);
    EXPECT_TRUE(collection_.GetBlockers().empty());
}

TEST_F(BlockerCollectionTest, DeletedEntriesBecomeBlankAndAreNotListed) {
    collection_.AddBlocker(Registered(1, "a"));
    collection_.AddBlocker(Registered(2, "b"));
    Blocker unregistered("pending", 40, -1);
    unregistered.SetUUID("c");
    // The 500 goes to the post of the blocker that has a uuid but no id, so it is not kept.
    sender_.Queue({500, "x"});
    EXPECT_EQ(collection_.AddBlocker(unregistered), nullptr);

    // Registered(9, "zz") has an id and a uuid, and both differ from every entry, so nothing is
    // deleted.
    EXPECT_EQ(collection_.DeleteBlocker(Registered(9, "zz")), 0u);  // no match: no request
    // Matching is by id, so id 1 with another uuid still deletes entry "a".
    EXPECT_EQ(collection_.DeleteBlocker(Registered(1, "other")), 1u);
    EXPECT_EQ(sender_.Last().target, "/api/task_manager/v2/blockers/1");
    // The deleted entry is still held but blanked, and GetBlockers leaves it out.
    const auto left = collection_.GetBlockers();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]->GetUUID(), "b");

    sender_.Queue({409, "x"});
    // A refused deletion (409) counts zero and keeps the entry listed.
    EXPECT_EQ(collection_.DeleteBlocker(Registered(2, "b")), 0u);
    EXPECT_EQ(collection_.GetBlockers().size(), 1u);
}

TEST_F(BlockerCollectionTest, ResolutionTakesTheFirstMatchAndDeletionCountsResolvedEntries) {
    collection_.AddBlocker(Registered(1, "a"));
    collection_.AddBlocker(Registered(2, "b"));
    collection_.AddBlocker(Registered(3, "c"));
    // Builds an answer carrying only an id, a solution and the resolved flag, the parts resolution
    // is shown to use.
    auto resolved = [](Id id, const char* solution) {
        auto blocker = std::make_shared<Blocker>();
        blocker->SetId(id);
        blocker->SetSolution(solution);
        blocker->SetResolved(true);
        return blocker;
    };
    // Id 9 matches no entry, so nothing changes.
    collection_.ResolveBlockers({resolved(9, "none")});
    for (const auto& blocker : collection_.GetBlockers()) {
        EXPECT_FALSE(blocker->IsResolved());
    }
    // Id 1 appears twice: the entry takes the first answer's solution, and entry 2 is not named so
    // stays unresolved.
    collection_.ResolveBlockers({resolved(1, "first"), resolved(1, "second"), resolved(3, "third")});
    const auto listed = collection_.GetBlockers();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0]->GetSolution(), "first");
    EXPECT_FALSE(listed[1]->IsResolved());
    EXPECT_EQ(listed[2]->GetSolution(), "third");

    // Two resolved entries, one deletion refused: still 2.
    sender_.Queue({204});
    sender_.Queue({500, "x"});
    // The count is of resolved entries tried (1 and 3), not of accepted deletions: id 1 is deleted
    // with 204, id 3 is refused with 500 and stays, and with unresolved 2 that leaves two listed.
    EXPECT_EQ(collection_.DeleteResolvedBlockers(), 2u);
    EXPECT_EQ(collection_.GetBlockers().size(), 2u);
}

}  // namespace
}  // namespace Zembrix::Kzp::Tmgr

namespace Zembrix::Kzp::Tmgr {
namespace {

// The heartbeat thread resolves blockers while the task's worker adds and
// lists them; the collection must stay whole.
TEST(BlockerCollectionThreads, ResolvingWhileAddingAndListing) {
    // No service is needed: every added blocker has an id and a uuid, so none is posted.
    BlockerCollection collection(nullptr);
    constexpr int kCount = 400;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (int i = 0; i < kCount; ++i) {
            Blocker blocker("issue", 1, -1);
            blocker.SetId(i);
            blocker.SetUUID("u" + std::to_string(i));
            collection.AddBlocker(blocker);
            if (i % 50 == 0) {
                collection.GetBlockers();
            }
        }
        done = true;
    });
    std::vector<std::shared_ptr<Blocker>> resolved;
    // Answers for every even id, so after the last pass exactly the even entries must be resolved.
    for (int i = 0; i < kCount; i += 2) {
        auto blocker = std::make_shared<Blocker>();
        blocker->SetId(i);
        blocker->SetSolution("s");
        resolved.push_back(blocker);
    }
    while (!done) {
        collection.ResolveBlockers(resolved);
        // The collection's mutex is not fair: without a pause this loop
        // would take it back at once and starve the adding thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    worker.join();
    // One more pass after the join covers entries added after the loop's last resolution.
    collection.ResolveBlockers(resolved);
    const auto listed = collection.GetBlockers();
    ASSERT_EQ(listed.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
        // All 400 entries must be present in the order added, with only the even ones resolved.
        EXPECT_EQ(listed[i]->IsResolved(), i % 2 == 0) << i;
    }
}

// The task's worker watches the entry it got back from AddBlocker while the
// heartbeat thread resolves it: as soon as a look finds it resolved, the same
// look holds the solution. A flag stored apart from the solution leaves a gap
// of a few instructions, which one resolution rarely shows; thousands of
// entries resolved one after another, while a watcher on another processor
// keeps looking at the newest, show it every run.
TEST(BlockerResolveOrder, TheSolutionIsInPlaceWhenTheFlagIsSeen) {
    constexpr int kEntries = 20000;
    // Entries resolved between two checks that the watcher is still looking.
    constexpr int kBatch = 64;
    const std::string solution = "fixed";
    // The one answer used for every collection; its id 1 matches each collection's only entry.
    auto answer = std::make_shared<Blocker>();
    answer->SetId(1);
    answer->SetSolution(solution);
    // One collection per entry, all kept to the end, so that whatever the
    // watcher holds stays alive.
    std::vector<std::unique_ptr<BlockerCollection>> collections;
    std::vector<std::shared_ptr<Blocker>> entries;
    for (int i = 0; i < kEntries; ++i) {
        collections.push_back(std::make_unique<BlockerCollection>(nullptr));
        Blocker registered;
        registered.SetId(1);
        registered.SetUUID("u");
        // AddBlocker returns the entry the collection holds, which is the object later resolved
        // and watched here.
        entries.push_back(collections.back()->AddBlocker(registered));
        ASSERT_NE(entries.back(), nullptr);
    }
    // The watcher reads whichever entry the main thread published last.
    std::atomic<Blocker*> newest{entries[0].get()};
    std::atomic<unsigned> looks{0};
    std::atomic<bool> done{false};
    int looksWithoutSolution = 0;
    std::thread worker([&] {
        while (!done) {
            // One copy per look: the flag and the solution come from one moment.
            const Blocker seen = *newest.load();
            // A resolved copy whose solution is not yet "fixed" is the gap this test looks for.
            if (seen.IsResolved() && seen.GetSolution() != solution) {
                ++looksWithoutSolution;
            }
            ++looks;
            looks.notify_one();
        }
    });
    for (int i = 0; i < kEntries; ++i) {
        // Published before it is resolved, so the watcher can be looking at it during the
        // resolution.
        newest = entries[i].get();
        if (i % kBatch == 0) {
            // Blocks, rather than spins, while the watcher is off the
            // processor: the resolving goes on only while it is looking, and
            // a busy or single-processor machine is not kept waiting.
            looks.wait(looks.load());
        }
        // Each collection holds one entry, so this resolves exactly the entry just published.
        collections[i]->ResolveBlockers({answer});
    }
    done = true;
    worker.join();
    EXPECT_EQ(looksWithoutSolution, 0) << "in " << kEntries << " resolutions";
}

}  // namespace
}  // namespace Zembrix::Kzp::Tmgr
