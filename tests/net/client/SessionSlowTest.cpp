#include <gtest/gtest.h>

#include "ClientTestUtil.h"
#include "HttpTestServer.h"
#include "net/Error.h"
#include "net/HTTPClientSession.h"

namespace Zembrix::Kzp::Net {
namespace {

using namespace Test;
using Server = Kzp::Test::HttpTestServer;

// A peer that stops reading a request larger than the socket buffers keeps
// the write from completing; the fixed 10-second write deadline ends it.
TEST(ClientSessionSlowTest, StalledWriteEndsAtTheWriteDeadline) {
    Server server;
    server.SetMode(Server::Mode::StopReading);
    HTTPClientSession session("127.0.0.1", server.Port(), Protocol::Http, "");
    const auto request = PostJson("/upload", std::string(48 * 1024 * 1024, 'x'));
    const auto start = std::chrono::steady_clock::now();
    try {
        session.Send(request);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.GetType(), Error::InternalTimeout);
    }
    const double elapsed = SecondsSince(start);
    EXPECT_GE(elapsed, 9.5);
    EXPECT_LT(elapsed, 20.0);
}

}  // namespace
}  // namespace Zembrix::Kzp::Net
