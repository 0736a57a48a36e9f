/*
 * Tests loading the TLS library settings from a YAML file through InitConfigFromFile, with
 * GetConfig and SetConfig used to read and seed the current settings. Decoded files must yield the
 * listed values and one "not found" notice per absent key. Files that fail must log one error line
 * naming the path and rethrow, leaving the earlier settings untouched. Each test gets its own
 * temporary directory and a fresh log capture, and the OpenSSLConfig channel's records are reduced
 * to "<severity> <message>" for exact comparison.
 */
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "LogCapture.h"
#include "logger/Logger.h"
#include "tls/OpenSSLConfig.h"

namespace Zembrix::Kzp::OpenSSL {
namespace {

namespace fs = boost::filesystem;

// The cipher list reported when no file was loaded or the file has no cipher_list key.
const std::vector<std::string> kDefaultCiphers{"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256",
                                               "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384"};

// "<severity> <message>" of every record on the channel "OpenSSLConfig",
// without the "<function>()[<line>] " prefix of ordinary log lines.
std::vector<std::string> OpenSSLConfigLines(const Kzp::Test::LogCapture& log) {
    std::vector<std::string> lines;
    for (const auto& entry : log.ForChannel("OpenSSLConfig")) {
        const std::string& msg = entry.message;
        // Records ending in " started." or containing " finished. Elapsed " are kept whole; for
        // the others everything up to and including the first "] " is cut, and a message without
        // "] " is kept as it is.
        const auto prefix = msg.find("] ");
        const bool traced = msg.ends_with(" started.") || msg.find(" finished. Elapsed ") != std::string::npos;
        // The severity is written as its integer value, which is what every expected line starts
        // with.
        lines.push_back(std::to_string(static_cast<int>(entry.severity)) + " " +
                        (traced || prefix == std::string::npos ? msg : msg.substr(prefix + 2)));
    }
    return lines;
}

class TlsSettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // unique_path replaces each "%" with a random hex digit, so concurrent runs get separate
        // directories.
        dir_ = fs::temp_directory_path() / fs::unique_path("ynx-tls-%%%%-%%%%");
        fs::create_directories(dir_);
        // Level info hides the debug traces, so only notices and errors reach Lines unless a test
        // lowers the level.
        Logger::Get().SetSeverityLevel(info);
        log_.emplace();
    }
    void TearDown() override {
        // The capture is ended before its directory is removed.
        log_.reset();
        fs::remove_all(dir_);
    }

    std::string Write(const std::string& content, const std::string& name = "ynx_tls_config.yaml") {
        const fs::path path = dir_ / name;
        // The temporary stream is closed at the end of this statement, so the file is complete
        // when its path is returned.
        std::ofstream(path.string()) << content;
        return path.string();
    }

    // Loads and expects failure: returns the exception's text; the settings must stay as they were.
    std::string Fails(const std::string& path) {
        // Seeds settings that differ from the defaults, so a partly applied load would show in the
        // checks in the catch block.
        Config before;
        before.cipher_list = {"KEEP"};
        before.certificate_verification.verify_crl = true;
        SetConfig(before);
        try {
            InitConfigFromFile(path);
        } catch (const std::exception& e) {
            EXPECT_EQ(GetConfig().cipher_list, std::vector<std::string>{"KEEP"});
            EXPECT_TRUE(GetConfig().certificate_verification.verify_crl);
            return e.what();
        }
        // Reaching here means nothing was thrown: the test is marked failed and an empty reason
        // returned.
        ADD_FAILURE() << "no failure for " << path;
        return {};
    }

    std::string ErrorLine(const std::string& quotedPath, const std::string& reason) const {
        // The caller passes the path already quoted, and it follows "file" with no space between
        // them.
        return "4 Couldn't read openssl_utils lib config from file" + quotedPath + ". Reason: " + reason;
    }

    fs::path dir_;
    std::vector<std::string> Lines() const { return OpenSSLConfigLines(*log_); }

    std::optional<Kzp::Test::LogCapture> log_;
};

TEST_F(TlsSettingsFile, DefaultsWhenNothingWasLoaded) {
    const Config config = GetConfig();
    EXPECT_FALSE(config.certificate_verification.verify_crl);
    EXPECT_FALSE(config.certificate_verification.disable_verification);
    EXPECT_EQ(config.cipher_list, kDefaultCiphers);
}

// One file content and the settings it must give.
struct DecodeCase {
    const char* name;
    const char* yaml;
    bool verifyCrl;
    bool disableVerification;
    std::vector<std::string> ciphers;
    std::vector<std::string> notFound;  // keys reported as absent, in order
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// A missing certificate_verification key is reported once, without its members, but an empty or
// value-less map reports verify_crl, disable_verification and then cipher_list. YAML boolean
// spellings such as yes, Off, TRUE and y are accepted, and a null list element becomes the text
// "null". A top-level sequence and keys in another spelling, like Cipher_List, count as absent.
const DecodeCase kDecodeCases[] = {
    {"OnlyCipherList", "cipher_list:\n  - AES128-SHA\n  - AES256-SHA\n", false, false, {"AES128-SHA", "AES256-SHA"},
     {"certificate_verification"}},
    {"EmptyVerificationMap", "certificate_verification: {}\n", false, false, kDefaultCiphers,
     {"verify_crl", "disable_verification", "cipher_list"}},
    {"VerificationWithoutValue", "certificate_verification:\n", false, false, kDefaultCiphers,
     {"verify_crl", "disable_verification", "cipher_list"}},
    {"YesAndOff", "certificate_verification:\n  verify_crl: yes\n  disable_verification: Off\n", true, false,
     kDefaultCiphers, {"cipher_list"}},
    {"BothTrue", "certificate_verification:\n  verify_crl: TRUE\n  disable_verification: y\n", true, true,
     kDefaultCiphers, {"cipher_list"}},
    {"EmptyCipherSequence", "cipher_list: []\n", false, false, {}, {"certificate_verification"}},
    {"NullCipherElement", "cipher_list:\n  -\n  - X\n", false, false, {"null", "X"}, {"certificate_verification"}},
    {"TopLevelSequence", "- a\n- b\n", false, false, kDefaultCiphers, {"certificate_verification", "cipher_list"}},
    {"UnknownKeysIgnored", "Cipher_List: [X]\nother: 1\n", false, false, kDefaultCiphers,
     {"certificate_verification", "cipher_list"}},
};

class TlsSettingsDecode : public TlsSettingsFile, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(TlsSettingsDecode, ReadsWhatIsPresentAndReportsWhatIsNot) {
    const DecodeCase& c = GetParam();
    InitConfigFromFile(Write(c.yaml));
    const Config config = GetConfig();
    EXPECT_EQ(config.certificate_verification.verify_crl, c.verifyCrl);
    EXPECT_EQ(config.certificate_verification.disable_verification, c.disableVerification);
    EXPECT_EQ(config.cipher_list, c.ciphers);
    std::vector<std::string> expected;
    for (const auto& key : c.notFound) {
        expected.push_back("2 key \"" + key + "\" not found. Using default value");
    }
    // The notices must be the only records at info level and come in the listed order.
    EXPECT_EQ(Lines(), expected);
}

INSTANTIATE_TEST_SUITE_P(Table, TlsSettingsDecode, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
    const char* name;
    const char* yaml;
    const char* reason;  // the library's text after ". Reason: "
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// An empty or comment-only file fails with a bad conversion rather than giving defaults. A
// value-less disable_verification is a null that cannot become a bool, while a value-less
// certificate_verification counts as absent. The number 1 is not accepted as a boolean.
const FailureCase kFailureCases[] = {
    {"EmptyFile", "", "bad conversion"},
    {"CommentsOnly", "# nothing here\n", "bad conversion"},
    {"NotYaml", "a: [1, 2\n", "yaml-cpp: error at line 2, column 1: end of sequence flow not found"},
    {"TopLevelScalar", "just text\n", "operator[] call on a scalar"},
    {"VerificationScalar", "certificate_verification: on\n", "operator[] call on a scalar"},
    {"VerifyCrlNumber", "certificate_verification:\n  verify_crl: 1\n",
     "yaml-cpp: error at line 2, column 15: bad conversion"},
    {"DisableWithoutValue", "certificate_verification:\n  disable_verification:\n",
     "yaml-cpp: error at line 3, column 1: bad conversion"},
    {"CipherListScalar", "cipher_list: AES\n", "yaml-cpp: error at line 1, column 14: bad conversion"},
    {"CipherElementMap", "cipher_list:\n  - {a: b}\n", "yaml-cpp: error at line 2, column 5: bad conversion"},
};

class TlsSettingsFailure : public TlsSettingsFile, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(TlsSettingsFailure, LogsTheErrorLineAndRethrowsKeepingTheSettings) {
    const std::string path = Write(GetParam().yaml);
    const std::string reason = Fails(path);
    // The reason is matched as a substring because the library may put a line and column before
    // it.
    EXPECT_NE(reason.find(GetParam().reason), std::string::npos) << reason;
    ASSERT_FALSE(Lines().empty());
    // The error line is the last record and repeats the exception text after the quoted path.
    EXPECT_EQ(Lines().back(), ErrorLine("\"" + path + "\"", reason));
}

INSTANTIATE_TEST_SUITE_P(Table, TlsSettingsFailure, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TlsSettingsFile, MissingFileGivesTheBadFileReason) {
    const std::string path = (dir_ / "missing.yaml").string();
    const std::string reason = Fails(path);
    EXPECT_EQ(reason, "bad file: " + path);
    // The error is the only record: no notices come before it.
    EXPECT_EQ(Lines(), std::vector<std::string>{ErrorLine("\"" + path + "\"", reason)});
}

TEST_F(TlsSettingsFile, QuotesAndBackslashesInThePathAreEscaped) {
    const std::string path = (dir_ / "a\"b\\c.yaml").string();
    Fails(path);
    ASSERT_EQ(Lines().size(), 1u);
    // Inside the quotes a double quote is written as \" and a backslash as \\.
    EXPECT_NE(Lines()[0].find("file\"" + dir_.string() + "/a\\\"b\\\\c.yaml\". Reason: "), std::string::npos)
        << Lines()[0];
}

TEST_F(TlsSettingsFile, DecodingIsTracedAtDebug) {
    Logger::Get().SetSeverityLevel(debug);
    InitConfigFromFile(Write("certificate_verification: {verify_crl: false, disable_verification: false}\n"
                             "cipher_list: [A]\n"));
    // At debug level the load leaves four records: the start, the start of the verification part,
    // one more not checked here, and the finish with its elapsed time.
    ASSERT_EQ(Lines().size(), 4u);
    EXPECT_EQ(Lines()[0], "1 Parsing of openssl_utils lib config started.");
    EXPECT_EQ(Lines()[1], "1 Parsing of CertificateVerificationSettings started.");
    EXPECT_TRUE(Lines()[3].starts_with("1 Parsing of openssl_utils lib config finished. Elapsed "));
}

}  // namespace
}  // namespace Zembrix::Kzp::OpenSSL
