/*
 * Tests Service when it opens its own HTTP connection to a loopback test server rather than going
 * through an injected sender. The cases cover the exact bytes of one request, a refused
 * connection, sends made after Stop, a Stop that lands during a send, the nesting limit on a
 * consumers answer, and the skipping of blockers that are not JSON objects. Each test builds its
 * service with Direct. The server records what reaches it, so a test can check both what was sent
 * and how many connections were opened.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "HttpTestServer.h"
#include "HttpTestServerSocket.h"
#include "LogCapture.h"
#include "common/Json.h"
#include "tasks/AssignedTask.h"
#include "tasks/Service.h"

namespace Zembrix::Kzp::Tmgr {
namespace {

using Server = Zembrix::Kzp::Test::HttpTestServer;
using Zembrix::Kzp::Test::LogCapture;

std::shared_ptr<Service> Direct(std::uint16_t port, std::string token = "tok") {
    return std::make_shared<Service>([token] { return token; }, "127.0.0.1", port, Net::Protocol::Http,
                                     std::vector<std::string>{"a", "b"});
}

TEST(ServiceOwnConnection, WireBytesOfARequest) {
    Server server;
    server.SetReply({204, "No Content", {}, ""});
    // An empty token makes the Authorization header read just "Bearer", as the raw bytes below
    // show.
    const auto service = Direct(server.Port(), "");
    service->PutTaskProgress(5, 0);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // Checks the whole wire text, not single headers. This fixes the header order,
    // "Content-Length: 0" on a PUT with no body, and the blank line that ends the head.
    EXPECT_EQ(requests[0].raw,
              "PUT /api/task_manager/v2/tasks/5/progress?value=0 HTTP/1.1\r\n"
              "Host: 127.0.0.1\r\n"
              "Content-Length: 0\r\n"
              "Content-Type: application/json\r\n"
              "Authorization: Bearer\r\n"
              "X-Shard-Space: a,b\r\n\r\n");

    server.SetReply({201, "Created", {}, R"({"id":4,"uuid":"b4","taskId":5})"});
    // The blocker starts with id -1. PostBlocker sends only taskid and issue, then takes id 4 from
    // the 201 answer.
    Blocker blocker("disk full", 5, -1);
    service->PostBlocker(blocker);
    EXPECT_EQ(server.Requests().back().body, R"({"taskid":5,"issue":"disk full"})");
    EXPECT_EQ(blocker.GetId(), 4);
}

TEST(ServiceOwnConnection, RefusedConnectionIsServiceUnavailable) {
    std::uint16_t port = 0;
    // Listen fills in a free port, and closing the socket at once leaves that port with no
    // listener, so the service's connect is refused.
    Zembrix::Kzp::Test::SocketUtil::CloseFd(Zembrix::Kzp::Test::SocketUtil::Listen("127.0.0.1", port, 1));
    const auto service = Direct(port);
    try {
        service->Status();
        FAIL() << "no exception";
    } catch (const ServiceException::Exception& e) {
        // A refused connect is reported as ServiceUnavailable, not as a generic failure.
        EXPECT_EQ(e.Code(), ServiceException::ServiceUnavailable);
    }
}

TEST(ServiceOwnConnection, SendAfterStopAnswersAnEmptyOkWithoutConnecting) {
    Server server;
    const auto service = Direct(server.Port());
    // After Stop, sends do not connect and answer as an empty 200 OK. Status accepts that, while
    // PutTaskStarted raises code 5 whose text is the reason, ":\n" and the empty body.
    service->Stop();
    EXPECT_NO_THROW(service->Status());
    try {
        service->PutTaskStarted(1);
        FAIL() << "no exception";
    } catch (const ServiceException::Exception& e) {
        EXPECT_EQ(e.Code(), 5);
        EXPECT_STREQ(e.what(), "OK:\n");
    }
    // Nothing reached the server, which shows the answer was made locally.
    EXPECT_EQ(server.ConnectionCount(), 0u);
}

TEST(ServiceOwnConnection, StopDuringASendCancelsItAndLaterSendsStayLocal) {
    LogCapture log;
    Server server;
    // The server keeps the request open and never answers, so Stop is sure to arrive while the
    // send is still waiting.
    server.SetMode(Server::Mode::NeverAnswer);
    const auto service = Direct(server.Port());
    auto pending = std::async(std::launch::async, [&] { service->Status(); });
    // Waiting until the server has the request makes Stop cancel a send already in flight, not one
    // that has not started.
    ASSERT_TRUE(server.WaitForRequests(1));
    service->Stop();
    // The ten-second bound turns a Stop that fails to cancel into a test failure instead of a
    // hang.
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    try {
        pending.get();
        FAIL() << "no exception";
    } catch (const ServiceException::Exception& e) {
        // A cancelled send surfaces as InternalError, and the failure is logged as "Request
        // failed".
        EXPECT_EQ(e.Code(), ServiceException::InternalError);
    }
    EXPECT_TRUE(log.Has("TMSProxy", error, "Request failed: "));
    EXPECT_TRUE(log.Has("TMSProxy", info, "Stop() started."));

    EXPECT_NO_THROW(service->Status());
    // The later Status stays local: the connection count is still the one from the cancelled send.
    EXPECT_EQ(server.ConnectionCount(), 1u);
}

// A consumers answer of one assigned task, id 5.
std::string ConsumersAnswer(const std::string& argument, const std::string& blockers = "[]") {
    // The argument and blocker texts are pasted into the JSON unescaped, so callers must pass
    // valid JSON fragments.
    return R"({"items":[{"id":5,"uuid":"u5","type":"T","queue":"q","state":"assigned","argument":)" + argument +
           R"(,"blockers":)" + blockers + "}]}";
}

// Writing the argument back out recurses once per level: an answer nested
// beyond what every parsed value may hold is refused before it is read.
TEST(ServiceOwnConnection, ConsumersAnswerNestedBeyondTheLimitIsInvalidJson) {
    // argumentDepth counts only the argument's brackets. The whole answer nests three levels
    // deeper than that.
    struct Case {
        const char* name;
        std::size_t argumentDepth;
        bool accepted;
    };
    // The root, "items" and the task take three levels.
    const Case cases[] = {
        {"at the limit", json::kMaxDepth - 3, true},
        {"one level over", json::kMaxDepth - 2, false},
        {"as deep as a fuzzer's crash", 100000, false},
        {"deep enough to overflow any thread's stack", 1000000, false},
    };
    Server server;
    const auto service = Direct(server.Port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Builds depth nested empty arrays; for example, depth 2 gives "[[]]".
        const std::string argument = std::string(c.argumentDepth, '[') + std::string(c.argumentDepth, ']');
        server.SetReply({200, "OK", {}, ConsumersAnswer(argument)});
        if (c.accepted) {
            const auto tasks = service->ConsumeTasks({"q"}, 1, 1);
            ASSERT_EQ(tasks.size(), 1u);
            // An accepted argument must write back out as exactly the text that was read.
            EXPECT_EQ(tasks[0]->GetArgument()->String(), argument);
            continue;
        }
        try {
            // A refused answer raises std::runtime_error rather than a ServiceException, with the
            // same text at every depth over the limit.
            service->ConsumeTasks({"q"}, 1, 1);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid json: 3");
        }
    }
}

// A blocker without id and uuid would be posted back to the service as a new
// one while the answer is still being read.
TEST(ServiceOwnConnection, BlockersThatAreNotObjectsAreSkipped) {
    LogCapture log;
    Server server;
    // The queued reply answers the first request only. The default reply would answer any later
    // blocker POST with id 9, so a post would show up as a second request.
    server.QueueReply(
        {200, "OK", {}, ConsumersAnswer("{}", R"([7,null,{"id":3,"uuid":"b3","taskId":5},"b",[]])")});
    server.SetReply({201, "Created", {}, R"({"id":9,"uuid":"b9","taskId":5})"});
    const auto service = Direct(server.Port());
    const auto tasks = service->ConsumeTasks({"q"}, 1, 1);
    ASSERT_EQ(tasks.size(), 1u);
    const auto blockers = tasks[0]->Blockers().GetBlockers();
    ASSERT_EQ(blockers.size(), 1u);
    EXPECT_EQ(blockers[0]->GetId(), 3);
    // Only the consumers request reached the server: no skipped entry was posted back as a new
    // blocker.
    EXPECT_EQ(server.Requests().size(), 1u);
    // One warning is logged for each skipped entry, which makes four.
    EXPECT_EQ(log.Count("TMSProxy", warning, "Skipped a blocker of task 5 that is not an object"), 4u);
}

}  // namespace
}  // namespace Zembrix::Kzp::Tmgr
