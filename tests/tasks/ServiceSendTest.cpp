#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "HttpTestServer.h"
#include "HttpTestServerSocket.h"
#include "LogCapture.h"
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
    const auto service = Direct(server.Port(), "");
    service->PutTaskProgress(5, 0);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].raw,
              "PUT /api/task_manager/v2/tasks/5/progress?value=0 HTTP/1.1\r\n"
              "Host: 127.0.0.1\r\n"
              "Content-Length: 0\r\n"
              "Content-Type: application/json\r\n"
              "Authorization: Bearer\r\n"
              "X-Shard-Space: a,b\r\n\r\n");

    server.SetReply({201, "Created", {}, R"({"id":4,"uuid":"b4","taskId":5})"});
    Blocker blocker("disk full", 5, -1);
    service->PostBlocker(blocker);
    EXPECT_EQ(server.Requests().back().body, R"({"taskid":5,"issue":"disk full"})");
    EXPECT_EQ(blocker.GetId(), 4);
}

TEST(ServiceOwnConnection, RefusedConnectionIsServiceUnavailable) {
    std::uint16_t port = 0;
    Zembrix::Kzp::Test::SocketUtil::CloseFd(Zembrix::Kzp::Test::SocketUtil::Listen("127.0.0.1", port, 1));
    const auto service = Direct(port);
    try {
        service->Status();
        FAIL() << "no exception";
    } catch (const ServiceException::Exception& e) {
        EXPECT_EQ(e.Code(), ServiceException::ServiceUnavailable);
    }
}

TEST(ServiceOwnConnection, SendAfterStopAnswersAnEmptyOkWithoutConnecting) {
    Server server;
    const auto service = Direct(server.Port());
    service->Stop();
    EXPECT_NO_THROW(service->Status());
    try {
        service->PutTaskStarted(1);
        FAIL() << "no exception";
    } catch (const ServiceException::Exception& e) {
        EXPECT_EQ(e.Code(), 5);
        EXPECT_STREQ(e.what(), "OK:\n");
    }
    EXPECT_EQ(server.ConnectionCount(), 0u);
}

TEST(ServiceOwnConnection, StopDuringASendCancelsItAndLaterSendsStayLocal) {
    LogCapture log;
    Server server;
    server.SetMode(Server::Mode::NeverAnswer);
    const auto service = Direct(server.Port());
    auto pending = std::async(std::launch::async, [&] { service->Status(); });
    ASSERT_TRUE(server.WaitForRequests(1));
    service->Stop();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    try {
        pending.get();
        FAIL() << "no exception";
    } catch (const ServiceException::Exception& e) {
        EXPECT_EQ(e.Code(), ServiceException::InternalError);
    }
    EXPECT_TRUE(log.Has("TMSProxy", error, "Request failed: "));
    EXPECT_TRUE(log.Has("TMSProxy", info, "Stop() started."));

    EXPECT_NO_THROW(service->Status());
    EXPECT_EQ(server.ConnectionCount(), 1u);
}

}  // namespace
}  // namespace Zembrix::Kzp::Tmgr
