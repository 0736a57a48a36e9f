// Server certificate verification over loopback TLS, driven by a bare OpenSSL
// client on the context the configurators set up, so these cases do not
// depend on the transport.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "CrlServer.h"
#include "FreshSettings.h"
#include "LogCapture.h"
#include "SharedPki.h"
#include "TestPki.h"
#include "TlsTestServer.h"
#include "tls/CRLProvider.h"
#include "tls/OpenSSLConfig.h"
#include "tls/SslCtxConfigurator.h"

using namespace Zembrix::Kzp;
namespace tk = Zembrix::Kzp::Test;
using Zembrix::Kzp::Test::TestPki;

namespace {

TestPki& Pki() { return tk::SharedPki(); }
const std::string& BundlePath() { return tk::SharedBundlePath(); }

int ConnectLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
    return fd;
}

// A blocking GET over a plain socket; stands in for the transport's downloader.
OpenSSL::CRLDownloadResponse LoopbackGet(const OpenSSL::CRLDownloadRequest& request) {
    // This downloader serves only loopback URLs; any other host throws instead of connecting.
    if (request.host != "127.0.0.1") {
        throw std::runtime_error("test downloader reaches only 127.0.0.1");
    }
    const int fd = ConnectLoopback(request.port);
    // The request has no Connection header; the loop below reads until the server closes or the
    // receive timeout ends recv.
    const std::string text = "GET " + request.target + " HTTP/1.1\r\nHost: " + request.host + "\r\n\r\n";
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[4096];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        reply.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    OpenSSL::CRLDownloadResponse response;
    // Characters 9–11 follow "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200.
    response.status = static_cast<unsigned>(std::stoul(reply.substr(9, 3)));
    response.body = reply.substr(reply.find("\r\n\r\n") + 4);
    // printed keeps the whole raw reply, headers included.
    response.printed = reply;
    return response;
}

// Performs one TLS 1.2-only handshake on a fresh context set up by the production configurators
// for host, with SNI set to host. Returns whether SSL_connect completed. Everything it creates is
// freed before returning.
bool Handshake(std::uint16_t port, const std::string& host) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    OpenSSL::SslCtxConfigurator(ctx)
        .UseCACertificateBundle(BundlePath())
        .UseSystemCACertificates()
        .SetDefaultCipherList()
        .EnableServerCertificateVerification(host);
    const int fd = ConnectLoopback(port);
    SSL* ssl = SSL_new(ctx);
    OpenSSL::SslConfigurator(ssl).UseSNI(host);
    SSL_set_fd(ssl, fd);
    const bool ok = SSL_connect(ssl) == 1;
    // Clears the thread's error queue so a failed handshake leaves no OpenSSL errors for later
    // code.
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(ctx);
    return ok;
}

void UseSettings(bool verifyCrl, bool disableVerification) {
    OpenSSL::Config config;
    config.certificate_verification.verify_crl = verifyCrl;
    config.certificate_verification.disable_verification = disableVerification;
    OpenSSL::SetConfig(config);
}

// dnsNames go into the leaf's subject alternative names; host is what the client checks and sends
// as SNI.
struct HostCase {
    const char* name;
    std::vector<std::string> dnsNames;
    std::string host;
    bool accepted;
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

class HostCheckTest : public ::testing::TestWithParam<HostCase> {};

// The leaf's CN is "leaf", which the expected failure text shows as the subject.
TEST_P(HostCheckTest, MatchesTheSessionsHost) {
    tk::LogCapture log;
    const auto leaf = Pki().MakeLeaf(tk::LeafOptions().Names("leaf", GetParam().dnsNames));
    tk::TlsTestServer server(leaf.cert.get(), leaf.key.get());
    EXPECT_EQ(Handshake(server.Port(), GetParam().host), GetParam().accepted);
    const auto failures = log.Matching("SslCtxConfigurator", "Certificate verification failed: ");
    if (GetParam().accepted) {
        EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    } else {
        ASSERT_EQ(failures.size(), 1u);
        const std::string& message = failures[0].message;
        EXPECT_NE(message.find("openssl_callback()["), std::string::npos) << message;
        EXPECT_NE(message.find("subject [/O=Ynx Tests/CN=leaf], issuer [/O=Ynx Tests/CN=Ynx Test CA], depth [0], "
                               "error [62] -- hostname mismatch"),
                  std::string::npos)
            << message;
    }
    // On success the client may return before the server records the handshake, so AwaitHandshakes
    // waits before reading ServerNames.
    if (GetParam().accepted) {
        ASSERT_TRUE(server.AwaitHandshakes(1));
        EXPECT_EQ(server.ServerNames(), std::vector<std::string>{GetParam().host});
    }
}

// A wildcard covers exactly one label: "*.b.test" matches a.b.test but not x.a.b.test. A
// partial-label wildcard such as "f*" is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostCheckTest,
    ::testing::Values(HostCase{"exact", {"localhost"}, "localhost", true},
                      HostCase{"otherHost", {"other.test"}, "localhost", false},
                      HostCase{"wildcard", {"*.b.test"}, "a.b.test", true},
                      HostCase{"wildcardOneLabelOnly", {"*.b.test"}, "x.a.b.test", false},
                      HostCase{"partialWildcard", {"f*.b.test"}, "f1.b.test", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Both validity offsets lie in the past, so the certificate's window has ended; error 10 is logged
// once.
TEST(VerificationTest, ExpiredCertificateIsRefused) {
    tk::LogCapture log;
    const auto leaf = Pki().MakeLeaf(tk::LeafOptions().Validity(-7200, -3600));
    tk::TlsTestServer server(leaf.cert.get(), leaf.key.get());
    EXPECT_FALSE(Handshake(server.Port(), "localhost"));
    EXPECT_EQ(log.Count("SslCtxConfigurator", "error [10] -- certificate has expired"), 1u);
}

// The same self-signed server is tried first with default settings, then with verification
// disabled.
TEST(VerificationTest, SelfSignedIsAcceptedOnlyWithVerificationDisabled) {
    const auto leaf = Pki().MakeLeaf(tk::LeafOptions().SelfSigned());
    tk::TlsTestServer server(leaf.cert.get(), leaf.key.get());
    {
        // This capture ends with the block, so the second phase counts only its own log lines.
        tk::LogCapture log;
        EXPECT_FALSE(Handshake(server.Port(), "localhost"));
        EXPECT_EQ(log.Count("SslCtxConfigurator", "Certificate verification failed: "), 1u);
    }
    UseSettings(false, true);
    tk::LogCapture log;
    EXPECT_TRUE(Handshake(server.Port(), "localhost"));
    // EXPECT_GE rather than EXPECT_EQ, since the callback may report error 18 more than once while
    // still accepting.
    EXPECT_GE(log.Count("SslCtxConfigurator", "error [18] -- self-signed certificate"), 1u)
        << ::testing::PrintToString(log.Entries());
}

enum class ListKind { Current, Revoking, Expired, WithoutNextUpdate, OtherKey };

struct CrlCase {
    const char* name;
    ListKind list;
    bool accepted;
    // A substring expected in the single logged failure.
    const char* error;  // logged verification error, or nullptr
};

void PrintTo(const CrlCase& c, std::ostream* os) { *os << c.name; }

// Installs LoopbackGet as the process-wide CRL downloader for each test and clears it afterwards,
// so later tests do not keep it.
class RevocationFixture : public ::testing::Test {
protected:
    void SetUp() override { OpenSSL::SetCRLDownloader(LoopbackGet); }
    void TearDown() override { OpenSSL::SetCRLDownloader({}); }
};

class RevocationTest : public RevocationFixture, public ::testing::WithParamInterface<CrlCase> {};

TEST_P(RevocationTest, ServerCertificateIsCheckedAgainstItsList) {
    tk::LogCapture log;
    UseSettings(true, false);
    tk::CrlServer crls;
    auto leaf = Pki().MakeLeaf(tk::LeafOptions().Points({tk::DistPoint::Uris({crls.Url("/ca.crl")})}));
    tk::CrlOptions options;
    switch (GetParam().list) {
        // The list also revokes the serial just below the leaf's, so a match must come from the
        // leaf's own serial among two entries.
        case ListKind::Revoking: options.revokedSerials = {leaf.serial - 1, leaf.serial}; break;
        case ListKind::Expired:
            // Both update times lie in the past, so the list is stale and error 12 is logged.
            options.lastUpdateOffset = -7200;
            options.nextUpdateOffset = -3600;
            break;
        // A list without nextUpdate is still accepted.
        case ListKind::WithoutNextUpdate: options.nextUpdateOffset = std::nullopt; break;
        // A list signed by another key is not usable for the leaf; verification reports error 3.
        case ListKind::OtherKey: options.signedByOtherKey = true; break;
        case ListKind::Current: break;
    }
    crls.Serve("/ca.crl", 200, TestPki::CrlToDer(Pki().MakeCrl(options).get()));
    tk::TlsTestServer server(leaf.cert.get(), leaf.key.get());

    EXPECT_EQ(Handshake(server.Port(), "localhost"), GetParam().accepted);
    // The list is fetched once per case, whether the handshake passes or not.
    EXPECT_EQ(crls.Requests("/ca.crl"), 1);
    const auto failures = log.Matching("SslCtxConfigurator", "Certificate verification failed: ");
    if (GetParam().error == nullptr) {
        EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    } else {
        ASSERT_EQ(failures.size(), 1u) << ::testing::PrintToString(log.Entries());
        EXPECT_NE(failures[0].message.find(GetParam().error), std::string::npos) << failures[0].message;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RevocationTest,
                         ::testing::Values(CrlCase{"current", ListKind::Current, true, nullptr},
                                           CrlCase{"revoked", ListKind::Revoking, false, "error [23]"},
                                           CrlCase{"expiredList", ListKind::Expired, false, "error [12]"},
                                           CrlCase{"withoutNextUpdate", ListKind::WithoutNextUpdate, true, nullptr},
                                           CrlCase{"signedByOtherKey", ListKind::OtherKey, false, "error [3]"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The second handshake reuses the downloaded list; AwaitHandshakes(2) confirms the server finished
// both.
TEST_F(RevocationFixture, CurrentListIsDownloadedOncePerProcess) {
    UseSettings(true, false);
    tk::CrlServer crls;
    const auto leaf = Pki().MakeLeaf(tk::LeafOptions().Points({tk::DistPoint::Uris({crls.Url("/ca.crl")})}));
    crls.Serve("/ca.crl", 200, TestPki::CrlToDer(Pki().MakeCrl().get()));
    tk::TlsTestServer server(leaf.cert.get(), leaf.key.get());
    EXPECT_TRUE(Handshake(server.Port(), "localhost"));
    EXPECT_TRUE(Handshake(server.Port(), "localhost"));
    EXPECT_EQ(crls.Requests("/ca.crl"), 1);
    EXPECT_TRUE(server.AwaitHandshakes(2));
}

struct UnavailableCase {
    const char* name;
    std::vector<tk::DistPoint> points;
    const char* logged;
};

void PrintTo(const UnavailableCase& c, std::ostream* os) { *os << c.name; }

class UnavailableListTest : public RevocationFixture, public ::testing::WithParamInterface<UnavailableCase> {};

// Each case leaves the leaf without a usable list. With CRL checking on, the handshake fails,
// error 3 is logged, and one line carrying the case's own reason appears, matched with an empty
// source name.
TEST_P(UnavailableListTest, FailsClosed) {
    tk::LogCapture log;
    UseSettings(true, false);
    const auto leaf = Pki().MakeLeaf(tk::LeafOptions().Points(GetParam().points));
    tk::TlsTestServer server(leaf.cert.get(), leaf.key.get());
    EXPECT_FALSE(Handshake(server.Port(), "localhost"));
    EXPECT_EQ(log.Count("SslCtxConfigurator", "error [3] -- unable to get certificate CRL"), 1u)
        << ::testing::PrintToString(log.Entries());
    EXPECT_EQ(log.Count("", GetParam().logged), 1u) << ::testing::PrintToString(log.Entries());
}

// "https" is rejected by scheme, port 1 is unreachable, and a URL with CR/LF is refused for its
// control characters.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnavailableListTest,
    ::testing::Values(
        UnavailableCase{"noDistributionPoint", {}, "crl_distribution_points extension is not found in certificate"},
        UnavailableCase{"httpsOnly", {tk::DistPoint::Uris({"https://127.0.0.1:1/ca.crl"})}, "only \"http\" schema is supported"},
        UnavailableCase{"unreachable", {tk::DistPoint::Uris({"http://127.0.0.1:1/ca.crl"})}, "Could not get CRL from"},
        UnavailableCase{"controlCharacters",
                        {tk::DistPoint::Uris({"http://127.0.0.1:1/ca.crl\r\nHost: x"})},
                        "address contains blanks or control characters"}),
    [](const auto& info) { return std::string(info.param.name); });

// The leaf has no distribution point. With verification disabled, the missing list is still logged
// as error 3, yet the handshake succeeds.
TEST_F(RevocationFixture, DisabledVerificationAcceptsAMissingList) {
    UseSettings(true, true);
    tk::LogCapture log;
    const auto leaf = Pki().MakeLeaf();
    tk::TlsTestServer server(leaf.cert.get(), leaf.key.get());
    EXPECT_TRUE(Handshake(server.Port(), "localhost"));
    EXPECT_EQ(log.Count("SslCtxConfigurator", "error [3]"), 1u);
}

// With verify_crl off, the distribution point is ignored: no request reaches the CRL server and
// the CRL-check message (spelled "CLR") is never logged.
TEST_F(RevocationFixture, NoListIsFetchedWithoutRevocationChecks) {
    tk::LogCapture log;
    UseSettings(false, false);
    tk::CrlServer crls;
    const auto leaf = Pki().MakeLeaf(tk::LeafOptions().Points({tk::DistPoint::Uris({crls.Url("/ca.crl")})}));
    tk::TlsTestServer server(leaf.cert.get(), leaf.key.get());
    EXPECT_TRUE(Handshake(server.Port(), "localhost"));
    EXPECT_EQ(crls.TotalRequests(), 0);
    EXPECT_EQ(log.Count("SslCtxConfigurator", "enabling CLR check."), 0u);
}

}  // namespace
