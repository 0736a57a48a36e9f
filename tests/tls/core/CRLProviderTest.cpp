/*
 * Tests CRLProvider by giving it a fake downloader that answers from a table and records every
 * request, then checking what GetCRL and GetCRLs return, how many downloads happened and which
 * lines were logged under the "CRLProvider" channel. Rejected URLs and bad responses are
 * table-driven: each case pairs a URL and a canned response with the reason text and download
 * count expected. The remaining tests cover the shape of the request, reuse of cached lists,
 * predicate refusals for cached and fresh lists, stale entries, lists without a next update, stack
 * order, and a provider built without a downloader.
 */
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include "LogCapture.h"
#include "TestPki.h"
#include "tls/CRLProvider.h"

using namespace Zembrix::Kzp;
namespace tk = Zembrix::Kzp::Test;
using OpenSSL::CRLDownloadRequest;
using OpenSSL::CRLDownloadResponse;
using OpenSSL::CRLProvider;

namespace {

// Answers downloads from a table and records what was asked.
struct FakeDownloads {
    // Keys join host, port and target, so host "h", port 80 and target "/c.crl" look up "h:80
    // /c.crl".
    std::map<std::string, CRLDownloadResponse> answers;  // by "host:port target"
    // Appended before the lookup, so a request that finds no answer still counts as one download.
    std::vector<CRLDownloadRequest> requests;

    // The lambda captures this, so the fake must outlive the provider holding it; each test
    // declares the fake first, so the provider is destroyed before it.
    OpenSSL::CRLDownloader Downloader() {
        return [this](const CRLDownloadRequest& request) {
            requests.push_back(request);
            const auto found = answers.find(request.host + ":" + std::to_string(request.port) + " " + request.target);
            if (found == answers.end()) {
                // The "transport" case asks for port 81, finds no "h:81 /c.crl" entry, and expects
                // this exception text as the logged reason.
                throw std::runtime_error("connection refused");
            }
            return found->second;
        };
    }
    void Serve(const std::string& key, X509_CRL* crl) {
        // Serves a 200 whose body is the list in DER form.
        answers[key] = {200, tk::TestPki::CrlToDer(crl), "HTTP/1.1 200 OK"};
    }
};

// Passes every list, so only URL parsing, downloading and decoding decide the outcome.
const CRLProvider::Predicate kAccept = [](X509_CRL*) { return true; };

struct FailureCase {
    const char* name;
    std::string url;
    // Always stored under "h:80 /c.crl"; cases that fail before any request leave it empty.
    CRLDownloadResponse answer;  // served for "h:80 /c.crl"
    std::string reason;          // text after "Could not get CRL from <url>: "
    // Expected downloader calls; 0 means the URL was refused before a request was made.
    std::size_t downloads;
};

// Prints only the case name, so a failing parameter is reported readably.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class DownloadFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DownloadFailureTest, YieldsNoListAndLogsTheReason) {
    tk::LogCapture log;
    FakeDownloads fake;
    fake.answers["h:80 /c.crl"] = GetParam().answer;
    // A 1024-byte limit makes the 2048-byte "tooLarge" body exceed it.
    const CRLProvider provider(1024, fake.Downloader());

    EXPECT_FALSE(provider.GetCRL(GetParam().url, kAccept));
    EXPECT_EQ(fake.requests.size(), GetParam().downloads);
    const auto lines = log.Matching("CRLProvider", "Could not get CRL from ");
    // Exactly one failure line is required; on mismatch every captured entry is printed.
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.Entries());
    EXPECT_NE(lines[0].message.find(": " + GetParam().reason), std::string::npos) << lines[0].message;
    // The "lineBreak" URL contains a newline, and the logged line must still carry none.
    EXPECT_EQ(lines[0].message.find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadFailureTest,
    ::testing::Values(
        FailureCase{"https", "https://h/c.crl", {}, "only \"http\" schema is supported", 0},
        FailureCase{"portTooBig", "http://h:70000/c.crl", {}, "too big value of port: 70000", 0},
        FailureCase{"blank", "http://h/c .crl", {}, "address contains blanks or control characters", 0},
        FailureCase{"lineBreak", "http://h/c.crl\nERROR forged", {}, "address contains blanks or control characters",
                    0},
        FailureCase{"noHost", "", {}, "host is empty", 0},
        FailureCase{"notFound", "http://h/c.crl", {404, "gone", "HTTP/1.1 404 Not Found"}, "non 2XX response: 404", 1},
        FailureCase{"unregistered2xx", "http://h/c.crl", {299, "", "HTTP/1.1 299"}, "non 2XX response: 299", 1},
        FailureCase{"pemBody", "http://h/c.crl", {200, "-----BEGIN X509 CRL-----\n", ""}, "could not decode crl: ",
                    1},
        FailureCase{"tooLarge", "http://h/c.crl", {200, std::string(2048, 'x'), ""}, "CRL is larger than 1024 bytes",
                    1},
        FailureCase{"transport", "http://h:81/c.crl", {}, "connection refused", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks that the URL is split into host, port and path: a missing port becomes 80 and the query
// "?a=b" is left out of the target.
TEST(CRLProviderTest, RequestCarriesHostPortAndPathOnly) {
    tk::LogCapture log;
    tk::TestPki pki;
    const auto crl = pki.MakeCrl();
    FakeDownloads fake;
    fake.Serve("crl.example:80 /ca/list.crl", crl.get());
    fake.Serve("crl.example:8080 /ca/list.crl", crl.get());
    const CRLProvider provider(CRLProvider::kDefaultMaxCRLSize, fake.Downloader());

    EXPECT_TRUE(provider.GetCRL("http://crl.example/ca/list.crl", kAccept));
    EXPECT_TRUE(provider.GetCRL("http://crl.example:8080/ca/list.crl?a=b", kAccept));
    ASSERT_EQ(fake.requests.size(), 2u);
    EXPECT_EQ(fake.requests[0].host, "crl.example");
    EXPECT_EQ(fake.requests[0].port, 80);
    EXPECT_EQ(fake.requests[0].target, "/ca/list.crl");
    // The provider passes its own size limit on so the downloader can cap the body.
    EXPECT_EQ(fake.requests[0].maxBodySize, CRLProvider::kDefaultMaxCRLSize);
    EXPECT_EQ(fake.requests[1].port, 8080);
    EXPECT_EQ(fake.requests[1].target, "/ca/list.crl");
    // Both requests log the same text, so the logged Host header carries no port even for 8080.
    EXPECT_EQ(log.Count("CRLProvider", "CRL request: GET /ca/list.crl HTTP/1.1\r\nHost: crl.example\r\n\r\n"), 2u);
}

// A 500 response whose status text contains CR, LF, ESC and DEL bytes followed by 100000 'b'
// characters.
TEST(CRLProviderTest, FailedDownloadLogsTheResponseCapped) {
    tk::LogCapture log;
    FakeDownloads fake;
    fake.answers["h:80 /c.crl"] = {
        500, "", "HTTP/1.1 500 Oops\r\n\r\nx\n2026-01-01 [E] forged\x1b[2J\x7f" + std::string(100000, 'b')};
    const CRLProvider provider(1024, fake.Downloader());
    EXPECT_FALSE(provider.GetCRL("http://h/c.crl", kAccept));
    const auto lines = log.Matching("CRLProvider", "Could not download CRL. Server response: HTTP/1.1 500 Oops");
    ASSERT_EQ(lines.size(), 1u);
    // The server response is shortened, so more than 100000 bytes log as fewer than 10000.
    EXPECT_LT(lines[0].message.size(), 10000u);
    // The server's bytes cannot start a line of their own or drive a terminal.
    EXPECT_NE(lines[0].message.find("Oops\\x0d\\x0a\\x0d\\x0ax\\x0a2026-01-01 [E] forged\\x1b[2J\\x7f"),
              std::string::npos)
        << lines[0].message;
    // Every byte below 0x20 and 0x7f itself must appear escaped as \xNN text rather than raw.
    for (const char c : lines[0].message) {
        EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << lines[0].message;
    }
}

// A list that is still current is downloaded once; the second call takes it from the cache yet
// still runs the predicate on it.
TEST(CRLProviderTest, CurrentListIsServedFromTheCache) {
    tk::TestPki pki;
    const auto crl = pki.MakeCrl(tk::CrlOptions().Revoked({5}));
    FakeDownloads fake;
    fake.Serve("h:80 /c.crl", crl.get());
    const CRLProvider provider(CRLProvider::kDefaultMaxCRLSize, fake.Downloader());

    std::vector<X509_CRL*> checked;
    const CRLProvider::Predicate record = [&](X509_CRL* c) {
        checked.push_back(c);
        return true;
    };
    const auto first = provider.GetCRL("http://h/c.crl", record);
    const auto second = provider.GetCRL("http://h/c.crl", record);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(fake.requests.size(), 1u);
    ASSERT_EQ(checked.size(), 2u);
    // The predicate sees the very object that the call returns.
    EXPECT_EQ(checked[1], second.get());
    // Each call returns its own object, equal in content to the served list.
    EXPECT_NE(second.get(), first.get());
    EXPECT_EQ(X509_CRL_cmp(second.get(), crl.get()), 0);
}

// A cached list the predicate rejects is refused outright and not downloaded again.
TEST(CRLProviderTest, CachedListFailingThePredicateIsRefusedWithoutDownload) {
    tk::LogCapture log;
    tk::TestPki pki;
    const auto crl = pki.MakeCrl();
    FakeDownloads fake;
    fake.Serve("h:80 /c.crl", crl.get());
    const CRLProvider provider(CRLProvider::kDefaultMaxCRLSize, fake.Downloader());
    ASSERT_TRUE(provider.GetCRL("http://h/c.crl", kAccept));
    EXPECT_FALSE(provider.GetCRL("http://h/c.crl", [](X509_CRL*) { return false; }));
    EXPECT_EQ(fake.requests.size(), 1u);
    EXPECT_EQ(log.Count("CRLProvider", "Cached CRL verification failed. CRL URL: http://h/c.crl"), 1u);
}

// A downloaded list the predicate rejects is never cached, so the next call downloads again.
TEST(CRLProviderTest, DownloadFailingThePredicateIsNotCached) {
    tk::LogCapture log;
    tk::TestPki pki;
    const auto crl = pki.MakeCrl();
    FakeDownloads fake;
    fake.Serve("h:80 /c.crl", crl.get());
    const CRLProvider provider(CRLProvider::kDefaultMaxCRLSize, fake.Downloader());
    EXPECT_FALSE(provider.GetCRL("http://h/c.crl", [](X509_CRL*) { return false; }));
    EXPECT_FALSE(provider.Cache().Get("http://h/c.crl"));
    EXPECT_EQ(log.Count("CRLProvider", "Could not get CRL from http://h/c.crl: CRL verification failed"), 1u);
    EXPECT_TRUE(provider.GetCRL("http://h/c.crl", kAccept));
    EXPECT_EQ(fake.requests.size(), 2u);
}

// Both offsets are negative, so the list is already past its next update when served; it is still
// returned once.
TEST(CRLProviderTest, StaleEntryIsNotUsedButKeptWhenTheDownloadFails) {
    tk::TestPki pki;
    const auto stale = pki.MakeCrl(tk::CrlOptions().Updates(-7200, -60));
    FakeDownloads fake;
    fake.Serve("h:80 /c.crl", stale.get());
    const CRLProvider provider(CRLProvider::kDefaultMaxCRLSize, fake.Downloader());
    ASSERT_TRUE(provider.GetCRL("http://h/c.crl", kAccept));

    fake.answers["h:80 /c.crl"] = {404, "", "HTTP/1.1 404 Not Found"};
    // The stale entry is not served: a new download is tried, fails with 404, and the old list
    // stays in the cache.
    EXPECT_FALSE(provider.GetCRL("http://h/c.crl", kAccept));
    EXPECT_EQ(fake.requests.size(), 2u);
    const auto kept = provider.Cache().Get("http://h/c.crl");
    ASSERT_TRUE(kept);
    EXPECT_EQ(X509_CRL_cmp(kept.get(), stale.get()), 0);
}

// With no next update the cached list never counts as current, so each call downloads.
TEST(CRLProviderTest, ListWithoutNextUpdateIsFetchedEveryTime) {
    tk::TestPki pki;
    const auto crl = pki.MakeCrl(tk::CrlOptions().Updates(-3600, std::nullopt));
    FakeDownloads fake;
    fake.Serve("h:80 /c.crl", crl.get());
    const CRLProvider provider(CRLProvider::kDefaultMaxCRLSize, fake.Downloader());
    EXPECT_TRUE(provider.GetCRL("http://h/c.crl", kAccept));
    EXPECT_TRUE(provider.GetCRL("http://h/c.crl", kAccept));
    EXPECT_EQ(fake.requests.size(), 2u);
}

// GetCRLs returns a stack the caller frees with its elements.
TEST(CRLProviderTest, StackHoldsWhatCouldBeHadInOrder) {
    tk::LogCapture log;
    tk::TestPki pki;
    const auto one = pki.MakeCrl(tk::CrlOptions().Revoked({1}));
    const auto two = pki.MakeCrl(tk::CrlOptions().Revoked({2}));
    FakeDownloads fake;
    fake.Serve("h:80 /one.crl", one.get());
    fake.Serve("h:80 /two.crl", two.get());
    const CRLProvider provider(CRLProvider::kDefaultMaxCRLSize, fake.Downloader());

    STACK_OF(X509_CRL)* empty = provider.GetCRLs({}, kAccept);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(sk_X509_CRL_num(empty), 0);
    sk_X509_CRL_pop_free(empty, X509_CRL_free);
    // An empty URL list gives an empty, non-null stack and logs nothing.
    EXPECT_TRUE(log.Entries().empty());

    // The https URL is skipped, the repeated two.crl appears twice, and order follows the input.
    STACK_OF(X509_CRL)* stack = provider.GetCRLs(
        {"http://h/two.crl", "https://h/one.crl", "http://h/one.crl", "http://h/two.crl"}, kAccept);
    ASSERT_EQ(sk_X509_CRL_num(stack), 3);
    EXPECT_EQ(X509_CRL_cmp(sk_X509_CRL_value(stack, 0), two.get()), 0);
    EXPECT_EQ(X509_CRL_cmp(sk_X509_CRL_value(stack, 1), one.get()), 0);
    EXPECT_EQ(X509_CRL_cmp(sk_X509_CRL_value(stack, 2), two.get()), 0);
    sk_X509_CRL_pop_free(stack, X509_CRL_free);
    // Only two downloads: the second two.crl comes from the cache.
    EXPECT_EQ(fake.requests.size(), 2u);
}

// Put rejects a null list with invalid_argument.
TEST(CRLProviderTest, CacheRefusesNull) {
    CRLProvider::CRLCache cache;
    try {
        cache.Put("http://h/c.crl", nullptr);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "CRL is null");
    }
}

// A default-constructed provider returns nothing and logs one failure line for the URL.
TEST(CRLProviderTest, WithoutDownloaderNothingIsFetched) {
    tk::LogCapture log;
    const CRLProvider provider;
    EXPECT_FALSE(provider.GetCRL("http://127.0.0.1/c.crl", kAccept));
    EXPECT_EQ(log.Count("CRLProvider", "Could not get CRL from http://127.0.0.1/c.crl: "), 1u);
}

}  // namespace
