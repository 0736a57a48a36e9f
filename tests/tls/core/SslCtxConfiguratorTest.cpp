/*
 * Tests SslCtxConfigurator against real client SSL_CTX objects, reading the results back through
 * OpenSSL getters on the certificate store, cipher list and verify parameters. Defaults come from
 * OpenSSL::SetConfig, which FreshSettings.h resets before each test, so tests that change settings
 * do not affect later ones. CA bundle cases that depend on being the first context in a process
 * run in a child process through InFreshProcess, and a parameterized case checks the verification
 * setup with and without CRL checking.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "FreshSettings.h"
#include "LogCapture.h"
#include "TestPki.h"
#include "tls/OpenSSLConfig.h"
#include "tls/OpenSSLException.h"
#include "tls/SslCtxConfigurator.h"

using namespace Zembrix::Kzp;
namespace tk = Zembrix::Kzp::Test;
using OpenSSL::SslCtxConfigurator;

namespace {

using CtxPtr = OpenSSL::SSL_CTXPtr;

CtxPtr NewContext() { return CtxPtr(SSL_CTX_new(TLS_client_method())); }

// Counts only certificate objects; CRLs held in the store are not counted.
int CertificatesIn(SSL_CTX* ctx) {
    int count = 0;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) {
            ++count;
        }
    }
    return count;
}

// Compares by content with X509_cmp; non-certificate objects give null and are skipped.
bool StoreHolds(SSL_CTX* ctx, X509* cert) {
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509* held = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        if (held != nullptr && X509_cmp(held, cert) == 0) {
            return true;
        }
    }
    return false;
}

// Leaving out TLS 1.3 suites makes the result equal to exactly what SetCipherList set.
std::vector<std::string> CipherNames(SSL_CTX* ctx) {
    std::vector<std::string> names;
    // TLS 1.3 suites are configured separately and always listed first.
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
        if (std::string(SSL_CIPHER_get_version(cipher)) != "TLSv1.3") {
            names.emplace_back(SSL_CIPHER_get_name(cipher));
        }
    }
    return names;
}

// Both configurators refuse null at construction, each with its own message.
TEST(SslCtxConfiguratorTest, RefusesNullPointers) {
    try {
        SslCtxConfigurator configurator(nullptr);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "SSL_CTX is null");
    }
    try {
        OpenSSL::SslConfigurator configurator(nullptr);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "SSL struct pointer is null.");
    }
}

TEST(SslCtxConfiguratorTest, CipherListIsSetInOrder) {
    const auto ctx = NewContext();
    SslCtxConfigurator(ctx.get()).SetCipherList({"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384"});
    EXPECT_EQ(CipherNames(ctx.get()),
              (std::vector<std::string>{"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384"}));
}

TEST(SslCtxConfiguratorTest, UnusableCipherListThrows) {
    const auto ctx = NewContext();
    // An empty list and an unknown cipher both throw, with a message starting "SetCipherList
    // failed: error:" and a nonzero code.
    for (const auto& list : {std::vector<std::string>{}, std::vector<std::string>{"NO-SUCH-CIPHER"}}) {
        try {
            SslCtxConfigurator(ctx.get()).SetCipherList(list);
            ADD_FAILURE();
        } catch (const OpenSSL::Exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind("SetCipherList failed: error:", 0), 0u) << e.what();
            EXPECT_NE(e.Code(), 0u);
        }
    }
}

// SetDefaultCipherList reads the settings when called: the defaults give four suites in this
// order, and a context configured after SetConfig gets the new one-entry list.
TEST(SslCtxConfiguratorTest, DefaultCipherListComesFromTheSettings) {
    const auto ctx = NewContext();
    SslCtxConfigurator(ctx.get()).SetDefaultCipherList();
    EXPECT_EQ(CipherNames(ctx.get()),
              (std::vector<std::string>{"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256",
                                        "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384"}));

    OpenSSL::Config config;
    config.cipher_list = {"ECDHE-ECDSA-AES256-GCM-SHA384"};
    OpenSSL::SetConfig(config);
    const auto other = NewContext();
    SslCtxConfigurator(other.get()).SetDefaultCipherList();
    EXPECT_EQ(CipherNames(other.get()), (std::vector<std::string>{"ECDHE-ECDSA-AES256-GCM-SHA384"}));
}

// The bundle is read by the first context of the process: these cases hold
// only as the first of their process. Each runs in a process of its own (the
// "threadsafe" style of a death test executes this binary afresh), so they
// hold whatever ran before them in this one.
void InFreshProcess(void (*body)()) {
    // The threadsafe style re-executes the binary for the child, so earlier tests in this process
    // cannot affect it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 1 if any expectation inside it failed, so ExitedWithCode(0) surfaces
    // those failures.
    EXPECT_EXIT(
        {
            body();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The first bundle read is kept in memory and serves b as well, although b names the second file;
// the read is logged once.
TEST(CaBundleTest, FirstReadableBundleServesEveryContext) {
    InFreshProcess([] {
        tk::LogCapture log;
        tk::TestPki first("First CA");
        tk::TestPki second("Second CA");
        tk::PkiTempDir dir;
        const auto firstPath = dir.Write("first.pem", first.CaPem());
        const auto secondPath = dir.Write("second.pem", second.CaPem());

        const auto a = NewContext();
        const auto b = NewContext();
        // The test expects UseSystemCACertificates to add no certificate to the count here.
        SslCtxConfigurator(a.get()).UseCACertificateBundle(firstPath).UseSystemCACertificates();
        // Once read, the bundle is never read from disk again.
        dir.Write("first.pem", "");
        SslCtxConfigurator(b.get()).UseCACertificateBundle(secondPath);

        for (SSL_CTX* ctx : {a.get(), b.get()}) {
            EXPECT_EQ(CertificatesIn(ctx), 1);
            EXPECT_TRUE(StoreHolds(ctx, first.CaCert()));
        }
        EXPECT_EQ(log.Count("SslCtxConfigurator", "Loaded cert " + firstPath + " into memory"), 1u);
        EXPECT_EQ(log.Count("SslCtxConfigurator", "No file loaded in memory"), 0u);
    });
}

// A missing bundle loads nothing into memory, so each call falls back to loading its own path from
// disk.
TEST(CaBundleTest, MissingBundleFallsBackToEachCallsPath) {
    InFreshProcess([] {
        tk::LogCapture log;
        tk::TestPki pki;
        tk::PkiTempDir dir;
        const std::string missing = dir.Path() + "/missing.pem";

        const auto a = NewContext();
        SslCtxConfigurator(a.get()).UseCACertificateBundle(missing);
        EXPECT_EQ(CertificatesIn(a.get()), 0);

        // A bundle that appears later is read from disk by every later context.
        const auto present = dir.Write("present.pem", pki.CaPem());
        const auto b = NewContext();
        SslCtxConfigurator(b.get()).UseCACertificateBundle(present);
        EXPECT_TRUE(StoreHolds(b.get(), pki.CaCert()));

        EXPECT_EQ(log.Count("SslCtxConfigurator", "Cannot open file " + missing), 1u);
        // Both calls take the fallback; only the missing file's load fails and is logged.
        EXPECT_EQ(log.Count("SslCtxConfigurator", "No file loaded in memory, calling SSL_CTX_load_verify_locations"), 2u);
        EXPECT_EQ(log.Count("SslCtxConfigurator", "UseCACertificateBundle failed: error:"), 1u);
    });
}

// ReadCertificateFromMemory returns 0 on success; a CRL in the same PEM text is not added, leaving
// one store object.
TEST(CaBundleTest, OnlyCertificatesOfTheBundleEnterTheStore) {
    tk::TestPki pki;
    const auto crl = pki.MakeCrl();
    const auto ctx = NewContext();
    const SslCtxConfigurator configurator(ctx.get());
    const std::string bundle = pki.CaPem() + tk::TestPki::CrlToPem(crl.get());
    EXPECT_EQ(configurator.ReadCertificateFromMemory(bundle), 0u);
    EXPECT_EQ(CertificatesIn(ctx.get()), 1);
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.get()));
    EXPECT_EQ(sk_X509_OBJECT_num(objects), 1);

    // Malformed PEM data gives a nonzero result.
    EXPECT_NE(configurator.ReadCertificateFromMemory("-----BEGIN CERTIFICATE-----\nnot base64\n"), 0u);
}

TEST(CaBundleTest, DefaultPathIsTheAgentsBundle) {
    EXPECT_EQ(OpenSSL::DefaultCACertificateBundlePath(), "/var/lib/Zembrix/CurlCaCertificates/cert_bundle.pem");
    // The same object is returned each time.
    EXPECT_EQ(&OpenSSL::DefaultCACertificateBundlePath(), &OpenSSL::DefaultCACertificateBundlePath());
}

struct VerificationSetupCase {
    const char* name;
    bool verifyCrl;
    unsigned long flags;
    // Expected number of "enabling CLR check." log lines.
    std::size_t crlLines;
};

void PrintTo(const VerificationSetupCase& c, std::ostream* os) { *os << c.name; }

class VerificationSetupTest : public ::testing::TestWithParam<VerificationSetupCase> {};

TEST_P(VerificationSetupTest, PutsPolicyOnTheContext) {
    tk::LogCapture log;
    OpenSSL::Config config;
    config.certificate_verification.verify_crl = GetParam().verifyCrl;
    OpenSSL::SetConfig(config);

    const auto ctx = NewContext();
    SslCtxConfigurator(ctx.get()).EnableServerCertificateVerification("localhost");
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx.get());
    // The two expected values differ only in the 0x4 bit, which here follows the verify_crl
    // setting.
    EXPECT_EQ(X509_VERIFY_PARAM_get_flags(param), GetParam().flags);
    EXPECT_EQ(X509_VERIFY_PARAM_get_hostflags(param), static_cast<unsigned>(X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS));
    EXPECT_STREQ(X509_VERIFY_PARAM_get0_host(param, 0), "localhost");
    // Exactly one host is set.
    EXPECT_EQ(X509_VERIFY_PARAM_get0_host(param, 1), nullptr);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.get()), SSL_VERIFY_PEER);
    EXPECT_NE(SSL_CTX_get_verify_callback(ctx.get()), nullptr);
    // A CRL lookup hook is installed whether or not CRL checking is enabled.
    EXPECT_NE(X509_STORE_get_lookup_crls(SSL_CTX_get_cert_store(ctx.get())), nullptr);
    EXPECT_EQ(log.Count("SslCtxConfigurator", "enabling CLR check."), GetParam().crlLines);
}

INSTANTIATE_TEST_SUITE_P(Cases, VerificationSetupTest,
                         ::testing::Values(VerificationSetupCase{"withoutCrl", false, 0x8020, 0},
                                           VerificationSetupCase{"withCrl", true, 0x8024, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The explicit length 10 keeps the embedded NUL, and the host is refused with an
// OpenSSL::Exception.
TEST(VerificationSetupTest, HostWithNulIsRefused) {
    const auto ctx = NewContext();
    try {
        SslCtxConfigurator(ctx.get()).EnableServerCertificateVerification(std::string("local\0host", 10));
        ADD_FAILURE();
    } catch (const OpenSSL::Exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind("X509_VERIFY_PARAM_set1_host failed: ", 0), 0u) << e.what();
    }
}

}  // namespace
