/*
 * Exercises the OpenSSL helper layer directly, without any connection. It covers how exceptions
 * compose their text, when a CRL counts as current, DER decoding and duplication of lists and
 * certificates, reading distribution-point URLs from a certificate, and issuer lookup plus CRL
 * signature checks. Most tests build their own TestPki, so their CA and lists are separate from
 * the shared one. ChainContext builds a store context with a preset verified chain, the state a
 * verify callback would see, and GetIssuer and VerifyCRL read it. LogCapture checks what the
 * helpers log under "X509Utils".
 */
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "LogCapture.h"
#include "TestPki.h"
#include "tls/OpenSSLException.h"
#include "tls/X509Utils.h"

using namespace Zembrix::Kzp;
namespace tk = Zembrix::Kzp::Test;
using Zembrix::Kzp::Test::TestPki;

namespace {

TEST(OpenSSLExceptionTest, DescriptionIsMessageFollowedByLibraryText) {
    // what() is the message followed by the library's text for the code; code 0 still gets a text
    // appended.
    const OpenSSL::Exception zero(0, "DuplicateCRL failed: ");
    EXPECT_EQ(std::string(zero.what()), "DuplicateCRL failed: " + OpenSSL::GetErrorString(0));
    EXPECT_EQ(zero.Code(), 0u);

    // ERR_PACK builds a real X509-library code, so the text must contain "error:" and the reason
    // string. Its length stays within 255 characters.
    const unsigned long code = ERR_PACK(ERR_LIB_X509, 0, X509_R_CERT_ALREADY_IN_HASH_TABLE);
    const OpenSSL::Exception e(code, "x: ");
    EXPECT_EQ(e.Code(), code);
    EXPECT_NE(std::string(e.what()).find("x: error:"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("cert already in hash table"), std::string::npos) << e.what();
    EXPECT_LE(OpenSSL::GetErrorString(code).size(), 255u);
}

struct FreshnessCase {
    const char* name;
    // Offset of nextUpdate from now; nullopt leaves the field out.
    std::optional<long> nextUpdateOffset;
    bool current;
};

void PrintTo(const FreshnessCase& c, std::ostream* os) { *os << c.name; }

class CrlFreshnessTest : public ::testing::TestWithParam<FreshnessCase> {};

TEST_P(CrlFreshnessTest, CurrentOnlyWhileNextUpdateLiesAhead) {
    TestPki pki;
    tk::CrlOptions options;
    // lastUpdate lies in the past in every case, so only nextUpdate decides.
    options.lastUpdateOffset = -7200;
    options.nextUpdateOffset = GetParam().nextUpdateOffset;
    const auto crl = pki.MakeCrl(options);
    EXPECT_EQ(OpenSSL::IsCRLUpdateAvailable(crl.get()), GetParam().current);
}

// A list is current only while nextUpdate is strictly ahead: 120 is current, while 0 and -60 are
// not. A list without nextUpdate is never current.
INSTANTIATE_TEST_SUITE_P(Cases, CrlFreshnessTest,
                         ::testing::Values(FreshnessCase{"ahead", 120, true}, FreshnessCase{"now", 0, false},
                                           FreshnessCase{"passed", -60, false},
                                           FreshnessCase{"withoutNextUpdate", std::nullopt, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CrlCodingTest, DecodesDerAndDuplicates) {
    TestPki pki;
    const auto crl = pki.MakeCrl(tk::CrlOptions().Revoked({7, 9}));
    const std::string der = TestPki::CrlToDer(crl.get());
    // Bytes after the first list are ignored.
    const std::string withTrailer = der + "trailing";
    // DecodeCRL stops after the first DER object, so the appended "trailing" bytes do not cause a
    // failure.
    auto decoded = OpenSSL::DecodeCRL(reinterpret_cast<const unsigned char*>(withTrailer.data()),
                                      static_cast<long>(withTrailer.size()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(X509_CRL_cmp(decoded.get(), crl.get()), 0);
    EXPECT_EQ(sk_X509_REVOKED_num(X509_CRL_get_REVOKED(decoded.get())), 2);

    // The duplicate is a distinct object that encodes to the same bytes as the original list.
    auto copy = OpenSSL::DuplicateCRL(decoded.get());
    EXPECT_NE(copy.get(), decoded.get());
    EXPECT_EQ(TestPki::CrlToDer(copy.get()), der);
}

TEST(CrlCodingTest, RefusesPemAndEmptyInput) {
    TestPki pki;
    const std::string pem = TestPki::CrlToPem(pki.MakeCrl().get());
    const struct {
        std::string bytes;
    } cases[] = {{pem}, {""}, {"\x30\x82"}};
    for (const auto& c : cases) {
        try {
            OpenSSL::DecodeCRL(reinterpret_cast<const unsigned char*>(c.bytes.data()), static_cast<long>(c.bytes.size()));
            ADD_FAILURE() << "decoded " << c.bytes.size() << " bytes";
        } catch (const OpenSSL::Exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind("could not decode crl: ", 0), 0u) << e.what();
        }
    }
    try {
        // DecodeX509 likewise accepts only DER and refuses PEM text.
        OpenSSL::DecodeX509(reinterpret_cast<const unsigned char*>(pem.data()), static_cast<long>(pem.size()));
        ADD_FAILURE();
    } catch (const OpenSSL::Exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind("could not decode x509 cert: ", 0), 0u) << e.what();
    }
}

TEST(CrlCodingTest, DecodesDerCertificate) {
    TestPki pki;
    unsigned char* der = nullptr;
    // With a null output pointer, i2d_X509 allocates the buffer, which must be released with
    // OPENSSL_free.
    const int length = i2d_X509(pki.CaCert(), &der);
    ASSERT_GT(length, 0);
    const auto cert = OpenSSL::DecodeX509(der, length);
    // The buffer is freed before the comparison, so the decoded certificate must not depend on it.
    OPENSSL_free(der);
    EXPECT_EQ(X509_cmp(cert.get(), pki.CaCert()), 0);
}

struct DistPointCase {
    const char* name;
    std::vector<tk::DistPoint> points;
    std::vector<std::string> expected;
    const char* logged;  // a text expected in an X509Utils line, or nullptr
};

void PrintTo(const DistPointCase& c, std::ostream* os) { *os << c.name; }

class DistributionPointsTest : public ::testing::TestWithParam<DistPointCase> {};

// The result keeps the extension's order, and any logged text is checked under "X509Utils".
TEST_P(DistributionPointsTest, ListsEntriesInExtensionOrder) {
    tk::LogCapture log;
    TestPki pki;
    tk::LeafOptions options;
    options.distPoints = GetParam().points;
    const auto leaf = pki.MakeLeaf(options);
    EXPECT_EQ(OpenSSL::GetCRLDistributionPoints(leaf.cert.get()), GetParam().expected);
    if (GetParam().logged != nullptr) {
        EXPECT_EQ(log.Count("X509Utils", GetParam().logged), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DistributionPointsTest,
    ::testing::Values(
        DistPointCase{"noExtension", {}, {}, "crl_distribution_points extension is not found in certificate"},
        DistPointCase{"uriAndDirName",
                      {tk::DistPoint::Uris({"http://127.0.0.1/a.crl"}, true)},
                      {"http://127.0.0.1/a.crl"},
                      "Unknown type of dist point general name: 4"},
        DistPointCase{"duplicatesKept",
                      {tk::DistPoint::Uris({"http://h/x.crl"}), tk::DistPoint::Uris({"http://h/x.crl", "ldap://h/y"})},
                      {"http://h/x.crl", "http://h/x.crl", "ldap://h/y"},
                      nullptr},
        DistPointCase{"relativeName", {tk::DistPoint::Relative("crl-one")}, {"crl-one"}, nullptr},
        DistPointCase{"issuerOnlySkipped", {tk::DistPoint::IssuerOnly(), tk::DistPoint::Uris({"http://h/z.crl"})}, {"http://h/z.crl"},
                      nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A store context over a given chain, as the library hands it to callbacks.
struct ChainContext {
    // Initialises a context on an empty store for target, then installs the given chain as the
    // verified chain. set0 hands the stack to the context, which frees it together with its
    // certificates, hence the X509_up_ref on each.
    ChainContext(X509* target, std::vector<X509*> chainCerts) : store(X509_STORE_new()), ctx(X509_STORE_CTX_new()) {
        X509_STORE_CTX_init(ctx, store, target, nullptr);
        STACK_OF(X509)* chain = sk_X509_new_null();
        for (X509* cert : chainCerts) {
            X509_up_ref(cert);
            sk_X509_push(chain, cert);
        }
        X509_STORE_CTX_set0_verified_chain(ctx, chain);
    }
    // The context is freed first; it owns the chain and refers to the store.
    ~ChainContext() {
        X509_STORE_CTX_free(ctx);
        X509_STORE_free(store);
    }
    X509_STORE* store;
    X509_STORE_CTX* ctx;
};

// GetIssuer returns the certificate after the target in the chain. A leaf alone yields nullptr. A
// self-signed certificate is its own issuer.
TEST(IssuerTest, FindsIssuerInChain) {
    TestPki pki;
    const auto leaf = pki.MakeLeaf();
    const auto selfSigned = pki.MakeLeaf(tk::LeafOptions().SelfSigned());

    ChainContext full(leaf.cert.get(), {leaf.cert.get(), pki.CaCert()});
    EXPECT_EQ(OpenSSL::GetIssuer(full.ctx), pki.CaCert());

    ChainContext alone(leaf.cert.get(), {leaf.cert.get()});
    EXPECT_EQ(OpenSSL::GetIssuer(alone.ctx), nullptr);

    ChainContext self(selfSigned.cert.get(), {selfSigned.cert.get()});
    EXPECT_EQ(OpenSSL::GetIssuer(self.ctx), selfSigned.cert.get());
}

// VerifyCRL accepts only a list signed by the chain's issuer and logs why it refuses. Without an
// issuer in the chain it logs "Could not get issuer" and returns false.
TEST(VerifyCrlTest, AcceptsOnlyListsSignedByTheChainsIssuer) {
    tk::LogCapture log;
    TestPki pki;
    const auto leaf = pki.MakeLeaf();
    const auto good = pki.MakeCrl();
    const auto forged = pki.MakeCrl(tk::CrlOptions().OtherKey());

    ChainContext full(leaf.cert.get(), {leaf.cert.get(), pki.CaCert()});
    EXPECT_TRUE(OpenSSL::VerifyCRL(good.get(), full.ctx));
    EXPECT_FALSE(OpenSSL::VerifyCRL(forged.get(), full.ctx));
    EXPECT_EQ(log.Count("X509Utils", "CRL verification failed: error:"), 1u);

    ChainContext alone(leaf.cert.get(), {leaf.cert.get()});
    EXPECT_FALSE(OpenSSL::VerifyCRL(good.get(), alone.ctx));
    EXPECT_EQ(log.Count("X509Utils", "Could not get issuer"), 1u);
}

}  // namespace
