/*
 * Tests the relay sender, which hands requests built by the task-manager client to the agent-core
 * link. FakeLink records each relayed call and replies with a settable answer. The tests check the
 * verb, target, flattened headers and body, and whether the retry settings reached the link. They
 * also cover a repeated header field and a null link.
 */
#include <gtest/gtest.h>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "TulvonProxyStub.h"
#include "tasks/RelaySender.h"
#include "tasks/Service.h"

namespace Zembrix::Kzp::Tmgr {
namespace {

namespace http = boost::beast::http;

// The agent-core link as the client sees it: records the relayed requests
// and answers with a scripted response. Only the relay of a text body is
// used; any other operation fails the test.
class FakeLink : public Kzp::Test::TulvonProxyStub {
public:
    // Keeps only whether the retry settings had a callback, because the callback itself cannot be
    // compared.
    struct Relayed {
        Verb verb;
        std::string target;
        Headers headers;
        std::string body;
        bool retryHasCallback;
    };

    // Each call returns a fresh response with answer's status and body, so changing answer affects
    // only later calls.
    Response SendRequest(Verb verb, const std::string& target, const Headers& headers, std::string body,
                         const Net::RetrySettings& retry) override {
        relayed.push_back({verb, target, headers, std::move(body), static_cast<bool>(retry.callback)});
        Response response(answer.result(), 11);
        response.body() = answer.body();
        return response;
    }

    // Defaults to 204 so that calls expecting no body succeed without setup.
    Response answer{http::status::no_content, 11};
    std::vector<Relayed> relayed;

    std::string GetAuthorizationToken(bool) override { return "relay-token"; }
};

// The callback refuses every retry; the test checks only that a callback arrives at the link.
TEST(RelaySender, CloudRequestsTravelThroughTheLinkWithTheirHeaders) {
    FakeLink link;
    Net::RetrySettings retry;
    retry.callback = [](const Net::Error&, std::size_t) { return false; };
    auto cloud = std::make_shared<CloudService>([&] { return link.GetAuthorizationToken(false); },
                                                MakeRelaySender(&link, retry));
    cloud->PutTaskStarted(12);

    // Set after the first call, so PutTaskStarted got the default 204 and the heartbeat gets this
    // 200.
    link.answer = Net::StringResponse(http::status::ok, 11);
    link.answer.body() = R"({"mustCancel":true})";
    EXPECT_TRUE(cloud->PostHeartbeat(12).mustCancel);

    ASSERT_EQ(link.relayed.size(), 2u);
    EXPECT_EQ(link.relayed[0].verb, http::verb::put);
    EXPECT_EQ(link.relayed[0].target, "/api/task_manager/v2/tasks/12/started");
    EXPECT_TRUE(link.relayed[0].retryHasCallback);
    // Besides the bearer token taken from the link, the cloud service's requests carry the forced
    // external route.
    const TulvonProxyInterface::Headers expected = {
        {"Authorization", "Bearer relay-token"},
        {"Content-Length", "0"},
        {"Content-Type", "application/json"},
        {"X-Proxy-ForceRoute", "external"},
    };
    EXPECT_EQ(link.relayed[0].headers, expected);
    EXPECT_EQ(link.relayed[1].body, R"({"taskId":12})");
    // {"taskId":12} is 13 characters long.
    EXPECT_EQ(link.relayed[1].headers.at("Content-Length"), "13");
}

// When a field repeats, only its first value reaches the link's header map.
TEST(RelaySender, RepeatedFieldKeepsTheFirstValue) {
    FakeLink link;
    const auto send = MakeRelaySender(&link, {});
    auto request = std::make_unique<Net::StringRequest>(http::verb::get, "/x", 11);
    request->insert("X-Shard-Space", "first");
    request->insert("X-Shard-Space", "second");
    send(std::move(request));
    ASSERT_EQ(link.relayed.size(), 1u);
    EXPECT_EQ(link.relayed[0].headers.at("X-Shard-Space"), "first");
}

// With a null link, the sender makes a 200 response with an empty body instead of failing.
TEST(RelaySender, WithoutALinkAnswersAnEmptyOk) {
    const auto response = MakeRelaySender(nullptr, {})(std::make_unique<Net::StringRequest>(http::verb::get, "/x", 11));
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->result_int(), 200u);
    EXPECT_TRUE(response->body().empty());
}

}  // namespace
}  // namespace Zembrix::Kzp::Tmgr
