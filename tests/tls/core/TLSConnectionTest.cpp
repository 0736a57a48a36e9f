// HTTPS exchanges of a client session over loopback TLS.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>

#include "CrlServer.h"
#include "FreshSettings.h"
#include "LogCapture.h"
#include "SharedPki.h"
#include "TlsTestServer.h"
#include "net/Error.h"
#include "net/HTTPClientSession.h"
#include "tls/OpenSSLConfig.h"

using namespace Zembrix::Kzp;
namespace tk = Zembrix::Kzp::Test;
namespace http = boost::beast::http;

namespace {

// Builds an HTTPS session to "localhost" that trusts the shared test bundle. That name is what the
// session sends as SNI and checks the certificate against, as the SNI and hostname-mismatch tests
// below show.
std::unique_ptr<Net::HTTPClientSession> Session(std::uint16_t port) {
    return std::make_unique<Net::HTTPClientSession>("localhost", port, Net::Protocol::Https, tk::SharedBundlePath());
}

// Builds an HTTP/1.1 GET (version 11) with the Host header set. The target is kept as given,
// including any query string.
Net::StringRequest Get(const std::string& target) {
    Net::StringRequest request{http::verb::get, target, 11};
    request.set(http::field::host, "localhost");
    return request;
}

// Replaces the process-wide OpenSSL settings with a default Config, changing only the two
// certificate verification flags.
void UseSettings(bool verifyCrl, bool disableVerification) {
    OpenSSL::Config config;
    config.certificate_verification.verify_crl = verifyCrl;
    config.certificate_verification.disable_verification = disableVerification;
    OpenSSL::SetConfig(config);
}

// Sends one GET and returns the type of the Net::Error it must throw. If the exchange succeeds, it
// records a non-fatal test failure and returns IOError.
Net::Error::Type FailureOf(Net::HTTPClientSession& session) {
    try {
        session.Send(Get("/"));
    } catch (const Net::Error& e) {
        return e.GetType();
    }
    ADD_FAILURE() << "the exchange succeeded";
    return Net::Error::IOError;
}

// A 404 is returned as an ordinary response, not thrown. The server sees "localhost" as SNI and
// gets exactly one request.
TEST(TLSConnectionTest, ExchangeCarriesSniAndReturnsTheResponse) {
    const auto leaf = tk::SharedPki().MakeLeaf();
    tk::TlsTestServer server(leaf.cert.get(), leaf.key.get());
    server.SetResponse(404, "no such thing");
    const auto session = Session(server.Port());
    const auto response = session->Send(Get("/status?x=1"));
    EXPECT_EQ(response.result_int(), 404u);
    EXPECT_EQ(response.body(), "no such thing");
    EXPECT_EQ(server.ServerNames(), std::vector<std::string>{"localhost"});
    ASSERT_EQ(server.Requests().size(), 1u);
    // rfind(prefix, 0) == 0 is a starts-with check on the raw request text.
    EXPECT_EQ(server.Requests()[0].rfind("GET /status?x=1 HTTP/1.1\r\n", 0), 0u);
}

// Each Send opens its own connection and handshake. A failure on one exchange therefore does not
// poison the session for the next one.
TEST(TLSConnectionTest, EveryExchangeOnOneSessionHandshakesAnew) {
    const auto leaf = tk::SharedPki().MakeLeaf();
    tk::TlsTestServer server(leaf.cert.get(), leaf.key.get());
    const auto session = Session(server.Port());

    server.SetResponse(200, "first answer, somewhat longer");
    // The shorter second body must come back intact, so nothing left over from the first reply may
    // leak into the second.
    EXPECT_EQ(session->Send(Get("/1")).body(), "first answer, somewhat longer");
    server.SetResponse(200, "second");
    EXPECT_EQ(session->Send(Get("/2")).body(), "second");

    // A failed exchange (the server drops the connection mid-handshake) is
    // followed by a retry on the same session that succeeds.
    server.DropNextConnections(1);
    EXPECT_EQ(FailureOf(*session), Net::Error::HandshakeError);
    // The response is still "second" because SetResponse was not called after the drop.
    EXPECT_EQ(session->Send(Get("/3")).body(), "second");

    // Four connections: /1, /2, the dropped one and /3. Only three handshakes finish, because the
    // dropped connection never completes one.
    EXPECT_EQ(server.Connections(), 4);
    EXPECT_EQ(server.Handshakes(), 3);
}

// The leaf names only "other.test" while the session checks "localhost". The verify callback
// therefore logs error 62 once, and the failure comes before any HTTP request reaches the server.
TEST(TLSConnectionTest, WrongHostFailsTheHandshakeAndIsLogged) {
    tk::LogCapture log;
    const auto leaf = tk::SharedPki().MakeLeaf(tk::LeafOptions().Names("other", {"other.test"}));
    tk::TlsTestServer server(leaf.cert.get(), leaf.key.get());
    const auto session = Session(server.Port());
    EXPECT_EQ(FailureOf(*session), Net::Error::HandshakeError);
    EXPECT_EQ(log.Count("SslCtxConfigurator", "depth [0], error [62] -- hostname mismatch"), 1u);
    EXPECT_TRUE(server.Requests().empty());
}

// The server offers only TLS 1.3, and the handshake fails before the server counts a completed
// handshake.
TEST(TLSConnectionTest, ServerWithoutTls12IsRefused) {
    const auto leaf = tk::SharedPki().MakeLeaf();
    tk::TlsTestServer server(leaf.cert.get(), leaf.key.get(), tk::TlsTestServer::Mode::Tls13Only);
    const auto session = Session(server.Port());
    EXPECT_EQ(FailureOf(*session), Net::Error::HandshakeError);
    EXPECT_EQ(server.Handshakes(), 0);
}

// With verification disabled, a self-signed leaf is accepted, but the callback still logs the
// verification failure. "hello" is what the server replies when SetResponse was never called.
TEST(TLSConnectionTest, DisabledVerificationAcceptsSelfSignedAndLogs) {
    tk::LogCapture log;
    UseSettings(false, true);
    const auto leaf = tk::SharedPki().MakeLeaf(tk::LeafOptions().SelfSigned());
    tk::TlsTestServer server(leaf.cert.get(), leaf.key.get());
    const auto session = Session(server.Port());
    EXPECT_EQ(session->Send(Get("/")).body(), "hello");
    EXPECT_GE(log.Count("SslCtxConfigurator", "Certificate verification failed: "), 1u);
}

// An empty cipher list makes building the session throw, before any connection to port 443 is
// tried.
TEST(TLSConnectionTest, UnusableCipherListFailsTheSession) {
    OpenSSL::Config config;
    config.cipher_list = {};
    OpenSSL::SetConfig(config);
    try {
        // The constructor alone must throw; reaching ADD_FAILURE means it did not.
        Session(443);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("SetCipherList failed: ", 0), 0u) << e.what();
    }
}

// revoked puts the leaf's serial on the served list, withDistributionPoint embeds the list URL in
// the leaf, and accepted is the expected handshake outcome.
struct RevocationCase {
    const char* name;
    bool revoked;
    bool withDistributionPoint;
    bool accepted;
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const RevocationCase& c, std::ostream* os) { *os << c.name; }

class SessionRevocationTest : public ::testing::TestWithParam<RevocationCase> {};

// The lists are fetched through the transport's own plain client session.
TEST_P(SessionRevocationTest, ListIsFetchedDuringTheHandshake) {
    // CRL checking is on and verification stays enabled for every case.
    tk::LogCapture log;
    UseSettings(true, false);
    tk::CrlServer crls;
    tk::LeafOptions options;
    // Without a distribution point the leaf has no list URL, so nothing can be fetched and the
    // handshake fails with checking on.
    if (GetParam().withDistributionPoint) {
        options.Points({tk::DistPoint::Uris({crls.Url("/ca.crl")})});
    }
    const auto leaf = tk::SharedPki().MakeLeaf(options);
    tk::CrlOptions list;
    if (GetParam().revoked) {
        list.Revoked({leaf.serial});
    }
    // The list is served in every case, even when the leaf cannot point at it.
    crls.Serve("/ca.crl", 200, tk::TestPki::CrlToDer(tk::SharedPki().MakeCrl(list).get()));
    tk::TlsTestServer server(leaf.cert.get(), leaf.key.get());
    const auto session = Session(server.Port());

    // Two exchanges each handshake, yet the counter below expects one download, so the fetched
    // list is reused for the second handshake.
    if (GetParam().accepted) {
        EXPECT_EQ(session->Send(Get("/")).result_int(), 200u);
        EXPECT_EQ(session->Send(Get("/")).result_int(), 200u);
    } else {
        EXPECT_EQ(FailureOf(*session), Net::Error::HandshakeError);
    }
    // Exactly one fetch with a distribution point, none without.
    EXPECT_EQ(crls.Requests("/ca.crl"), GetParam().withDistributionPoint ? 1 : 0);
    if (GetParam().withDistributionPoint) {
        const auto raw = crls.RawRequests();
        ASSERT_EQ(raw.size(), 1u);
        // The fetch is a bare HTTP/1.1 GET whose only header is Host, taken from the URL's host.
        EXPECT_EQ(raw[0], "GET /ca.crl HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
}

// The name lambda gives each instance the case name, e.g.
// Cases/SessionRevocationTest.ListIsFetchedDuringTheHandshake/revoked.
INSTANTIATE_TEST_SUITE_P(Cases, SessionRevocationTest,
                         ::testing::Values(RevocationCase{"current", false, true, true},
                                           RevocationCase{"revoked", true, true, false},
                                           RevocationCase{"noDistributionPoint", false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// `openssl s_server` on 127.0.0.1, stopped with the test.
class OpensslServer {
public:
    OpensslServer(const std::string& cert, const std::string& key) {
        int fds[2];
        if (::pipe(fds) != 0) {
            throw std::runtime_error("pipe");
        }
        // In the child, _exit(127) runs only if execlp fails, so the child never returns into the
        // test.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            ::close(fds[0]);
            ::close(fds[1]);
            ::execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-cert",
                     cert.c_str(), "-key", key.c_str(), "-tls1_2", "-www", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        // The parent keeps only the read end; the write end was closed so fgets sees EOF once the
        // child exits.
        output_ = ::fdopen(fds[0], "r");
        char line[256];
        while (output_ != nullptr && std::fgets(line, sizeof line, output_) != nullptr) {
            const std::string text(line);
            if (text.rfind("ACCEPT 127.0.0.1:", 0) == 0) {
                port_ = static_cast<std::uint16_t>(std::stoul(text.substr(17)));
                break;
            }
        }
    }
    // Terminates and reaps the child before closing the pipe, so no zombie is left behind.
    ~OpensslServer() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        if (output_ != nullptr) {
            std::fclose(output_);
        }
    }
    std::uint16_t Port() const { return port_; }

private:
    pid_t pid_ = -1;
    std::FILE* output_ = nullptr;
    // Zero means no ACCEPT line was read.
    std::uint16_t port_ = 0;
};

// A TLS 1.2 handshake with an independent server implementation. The -www page lists the server's
// ciphers, which proves the request reached it.
TEST(InteropTest, HandshakeWithOpensslServer) {
    const auto leaf = tk::SharedPki().MakeLeaf();
    tk::PkiTempDir dir;
    // Write returns the path of the file it created, which s_server reads.
    OpensslServer server(dir.Write("leaf.pem", leaf.CertPem()), dir.Write("leaf.key", leaf.KeyPem()));
    ASSERT_NE(server.Port(), 0) << "openssl s_server did not start";
    const auto session = Session(server.Port());
    const auto response = session->Send(Get("/"));
    EXPECT_EQ(response.result_int(), 200u);
    EXPECT_NE(response.body().find("Ciphers supported in s_server binary"), std::string::npos) << response.body();
}

// Lists made by `openssl ca` from the test CA's own database.
TEST(InteropTest, RevocationListsMadeByOpensslCa) {
    UseSettings(true, false);
    tk::CrlServer crls;
    tk::PkiTempDir dir;
    auto& pki = tk::SharedPki();
    // Both leaves point at the same list URL, but only the first is revoked in the CA database.
    const auto revoked = pki.MakeLeaf(tk::LeafOptions().Points({tk::DistPoint::Uris({crls.Url("/ca.crl")})}));
    const auto good = pki.MakeLeaf(tk::LeafOptions().Points({tk::DistPoint::Uris({crls.Url("/ca.crl")})}));

    dir.Write("ca.pem", pki.CaPem());
    dir.Write("ca.key", tk::TestPki::KeyToPem(pki.CaKey()));
    dir.Write("revoked.pem", revoked.CertPem());
    // An empty index.txt is the database openssl ca reads, and crlnumber sets the first list's
    // number.
    dir.Write("index.txt", "");
    dir.Write("crlnumber", "01\n");
    // The config makes openssl ca sign lists with the shared CA's key using sha256, valid for one
    // day, with an authority key identifier.
    dir.Write("ca.cnf",
              "[ ca ]\ndefault_ca = CA_default\n[ CA_default ]\ndir = " + dir.Path() +
                  "\ndatabase = $dir/index.txt\ncertificate = $dir/ca.pem\nprivate_key = $dir/ca.key\n"
                  "crlnumber = $dir/crlnumber\ndefault_md = sha256\ndefault_crl_days = 1\n"
                  "crl_extensions = crl_ext\n[ crl_ext ]\nauthorityKeyIdentifier = keyid:always\n");
    const std::string cd = "cd '" + dir.Path() + "' && ";
    // Revokes the first leaf, generates a PEM list, and converts it to DER. Every step must exit
    // 0.
    ASSERT_EQ(std::system((cd + "openssl ca -config ca.cnf -revoke revoked.pem >/dev/null 2>&1 && "
                                "openssl ca -config ca.cnf -gencrl -out crl.pem >/dev/null 2>&1 && "
                                "openssl crl -in crl.pem -outform DER -out crl.der 2>/dev/null")
                               .c_str()),
              0);
    std::ifstream der(dir.Path() + "/crl.der", std::ios::binary);
    crls.Serve("/ca.crl", 200, std::string((std::istreambuf_iterator<char>(der)), std::istreambuf_iterator<char>()));

    tk::TlsTestServer revokedServer(revoked.cert.get(), revoked.key.get());
    tk::TlsTestServer goodServer(good.cert.get(), good.key.get());
    // Capture starts after setup so only the two handshakes' log lines are counted.
    tk::LogCapture log;
    // The temporary session lives until the end of this statement.
    EXPECT_EQ(FailureOf(*Session(revokedServer.Port())), Net::Error::HandshakeError);
    EXPECT_EQ(log.Count("SslCtxConfigurator", "error [23] -- certificate revoked"), 1u);
    EXPECT_EQ(Session(goodServer.Port())->Send(Get("/")).result_int(), 200u);
    // One download serves both sessions' handshakes.
    EXPECT_EQ(crls.Requests("/ca.crl"), 1);
}

}  // namespace
