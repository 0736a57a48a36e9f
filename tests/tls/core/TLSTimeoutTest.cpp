// A server that accepts the connection and never answers the ClientHello
// ends the exchange at the handshake deadline (60 seconds).
#include <chrono>

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>

#include "SharedPki.h"
#include "TlsTestServer.h"
#include "net/Error.h"
#include "net/HTTPClientSession.h"

using namespace Zembrix::Kzp;
namespace tk = Zembrix::Kzp::Test;

// The server accepts TCP but never answers the ClientHello, so only the handshake deadline can end
// Send.
TEST(TLSTimeoutTest, ServerThatNeverHandshakesEndsAtTheDeadline) {
    const auto leaf = tk::SharedPki().MakeLeaf();
    tk::TlsTestServer server(leaf.cert.get(), leaf.key.get(), tk::TlsTestServer::Mode::NeverHandshake);
    Net::HTTPClientSession session("localhost", server.Port(), Net::Protocol::Https, tk::SharedBundlePath());
    Net::StringRequest request{boost::beast::http::verb::get, "/", 11};

    // steady_clock is used so wall-clock changes cannot skew the measured time.
    const auto start = std::chrono::steady_clock::now();
    try {
        session.Send(request);
        ADD_FAILURE() << "the exchange succeeded";
    } catch (const Net::Error& e) {
        // The deadline surfaces as InternalTimeout, carrying an error code of 110.
        EXPECT_EQ(e.GetType(), Net::Error::InternalTimeout);
        EXPECT_EQ(e.ErrorCode().value(), 110);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The 59–90 second window brackets the 60-second deadline with slack for scheduling.
    EXPECT_GE(elapsed, std::chrono::seconds(59));
    EXPECT_LT(elapsed, std::chrono::seconds(90));
    // One connection means the session did not retry after timing out.
    EXPECT_EQ(server.Connections(), 1);
}
