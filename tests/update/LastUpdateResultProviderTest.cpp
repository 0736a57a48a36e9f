/*
 * Tests how LastUpdateResultProvider reads the update result file an installer leaves behind,
 * which place it takes that file from, and how a reset removes it. Each test builds the folder
 * layout inside a scratch directory through the ResultFiles fixture and writes result text with
 * its Write helper. It then calls FetchLastUpdateResult and checks the task id, status, error and
 * the messages captured on the provider's log channel. The parsing table reads only the result
 * place. The place table tells which copy was read by the task id each copy carries. Further tests
 * cover the text form of UpdateResult, the bootstrap tag and result names, and the default places.
 */
#include <ostream>
#include <sstream>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "UpdateTestSupport.h"
#include "logger/Logger.h"
#include "update/BootstrapOutput.h"
#include "update/LastUpdateResultProvider.h"

using namespace Zembrix::Kzp;
using namespace Zembrix::Kzp::RemInst;
namespace fs = boost::filesystem;

namespace support = Zembrix::Kzp::Test;

namespace {

// Log channel the provider writes to; the logged and notLogged texts of a case are counted only on
// this channel.
const char* const kChannel = "LastUpdateResult";

// The installer's folder, a default folder equal to it (as in production) and
// an old place, all inside a scratch directory.
class ResultFiles : public ::testing::Test {
protected:
    // Trace severity lets debug messages, such as the one naming a missing result file, reach the
    // capture.
    void SetUp() override { Logger::Get().SetSeverityLevel(trace); }

    // The installer folder doubles as the default folder, and the old place is the only fallback
    // outside it.
    UpdateResultPlaces Places() const { return UpdateResultPlaces{folder_, {oldPlace_}}; }
    LastUpdateResultProvider Provider() const { return LastUpdateResultProvider(folder_, Places()); }

    // dir_.Write takes a path relative to the scratch directory, so a place built from dir_ is
    // made relative first; the returned path is the one written.
    fs::path Write(const fs::path& file, const std::string& text) const {
        return dir_.Write(fs::relative(file, dir_.Path()).string(), text);
    }
    // A successful result that differs only in its task id, so the place tests can tell which copy
    // was read: 1 for the result place, 2 for the installer place, 3 for the old place.
    static std::string WithTaskId(int id) {
        return R"({"taskId": )" + std::to_string(id) + R"(, "lastSentInfo": "{\"Result\": \"Success\"}"})";
    }

    support::ScratchDir dir_;
    fs::path folder_ = dir_ / "Quindle2";
    // First place the provider looks: the logs subfolder of the installer folder.
    fs::path resultPlace_ = folder_ / "logs" / "quindle2.dat";
    // The installer's own copy, read only when FetchLastUpdateResult is asked to use the installer
    // folder.
    fs::path installerPlace_ = folder_ / "quindle2.dat";
    // Mirrors, inside the scratch directory, the old place that UpdateResultPlaces::Default lists.
    fs::path oldPlace_ = dir_ / "var-log" / "ZembrixRemoteInstall" / "logs" / "quindle2.dat";
    support::LogCapture log_;
};

// --- Reading one file --------------------------------------------------------------

struct ParseCase {
    const char* name;
    const char* content;
    // Expected task id; -1 when the file fails to parse or carries no taskId.
    std::int64_t taskId;
    UpdateStatus status;
    const char* error;  // compact JSON, empty for none
    // Expected lastExecutionResult text, kept verbatim even when it is not JSON; empty when the
    // key is absent or not a string.
    const char* lastExecutionResult;
    // Substrings that must each appear at least once on kChannel.
    std::vector<std::string> logged;
    // Substrings that must not appear on kChannel, showing that a fallback or warning was not
    // taken.
    std::vector<std::string> notLogged = {};
};

// Lets gtest name a parameter by its case name instead of printing the struct's bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ResultParsing : public ResultFiles, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(ResultParsing, GivesTaskStatusAndError) {
    const ParseCase& c = GetParam();
    Write(resultPlace_, c.content);
    // false keeps the installer folder out, so only resultPlace_ is read.
    const auto result = Provider().FetchLastUpdateResult(false);
    // Even a file that fails to parse yields a result with task id -1 and status Unknown, so every
    // row expects a value.
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->taskId, c.taskId);
    // Both sides go through ToString, so a mismatch prints status names rather than numbers.
    EXPECT_EQ(ToString(result->status), ToString(c.status));
    EXPECT_EQ(result->error.ToString(), c.error);
    EXPECT_EQ(result->lastExecutionResult, c.lastExecutionResult);
    for (const auto& text : c.logged) {
        EXPECT_GT(log_.Count(kChannel, text), 0u) << text;
    }
    for (const auto& text : c.notLogged) {
        EXPECT_EQ(log_.Count(kChannel, text), 0u) << text;
    }
}

// Notable rows: control characters are dropped even inside strings, so "disk\tfull" becomes
// diskfull and "Fai\nled" becomes Failed. Result wins over lastExecutionResult, which sets the
// status only when Result is absent or Unknown. Result names are case-sensitive, and "success"
// fails the whole parse. An empty lastSentInfo keeps task id 5. With task id 0 and an info of only
// a newline, the info is reported as an empty document and the id becomes -1.
const ParseCase kParseCases[] = {
    {"SuccessAlone", R"({"taskId": 7, "lastSentInfo": "{\"Result\": \"Success\"}"})", 7, UpdateStatus::Success, "",
     "", {"Update result json does not contain key 'lastExecutionResult'"}},
    {"FailedCarriesCodeAndDescription",
     R"({"taskId": 8, "lastSentInfo": "{\"Result\": \"Failed\", \"Code\": \"E1\", \"Description\": \"disk full\"}"})",
     8, UpdateStatus::Failed, R"({"domain":"Quindle2","code":"E1","reason":"disk full"})", "",
     {"Error json: {\"domain\":\"Quindle2\""}},
    {"ControlCharactersGoEvenInsideStrings",
     "{\"taskId\": 9, \"lastSentInfo\": \"{\\n\\\"Result\\\":\\t\\\"Fai\\nled\\\", \\\"Code\\\": \\\"E\\r2\\\", "
     "\\\"Description\\\": \\\"disk\\tfull\\\"}\"}",
     9, UpdateStatus::Failed, R"({"domain":"Quindle2","code":"E2","reason":"diskfull"})", "", {}},
    {"WithoutResultWarningGivesReboot",
     R"({"taskId": 1, "lastSentInfo": "{}", "lastExecutionResult": "{\"code\": \"warning\"}"})", 1,
     UpdateStatus::Reboot, "", R"({"code": "warning"})",
     {"lastSentInfo does not contain key 'Result', falling back to lastExecutionResult",
      "Derived status from lastExecutionResult: warning -> Reboot"}},
    {"WithoutResultTimedoutGivesFailedWithItsError",
     R"({"taskId": 1, "lastSentInfo": "{}", "lastExecutionResult": "{\"code\":\"timedout\",\"error\":{\"domain\":\"D\",\"code\":\"C\",\"reason\":\"R\",\"context\":{\"k\":\"v\"}}}"})",
     1, UpdateStatus::Failed, R"({"domain":"D","code":"C","reason":"R","context":{"k":"v"}})",
     R"({"code":"timedout","error":{"domain":"D","code":"C","reason":"R","context":{"k":"v"}}})",
     {"Derived status from lastExecutionResult: timedout -> Failed"}},
    {"CancelledKeepsItsError",
     R"({"taskId": 1, "lastSentInfo": "{}", "lastExecutionResult": "{\"code\":\"cancelled\",\"error\":{\"domain\":\"D\",\"code\":\"C\"}}"})",
     1, UpdateStatus::Canceled, R"({"domain":"D","code":"C","reason":""})",
     R"({"code":"cancelled","error":{"domain":"D","code":"C"}})", {}},
    {"ResultUnknownFallsBackWithoutTheMissingKeyWarning",
     "{\"taskId\": 2, \"lastSentInfo\": \"{\\\"Result\\\": \\\"Unknown\\\"}\", \"lastExecutionResult\": "
     "\"{\\\"code\\\":\\n\\\"ok\\\"}\"}",
     2, UpdateStatus::Success, "", R"({"code":"ok"})", {"Derived status from lastExecutionResult: ok -> Success"},
     {"does not contain key 'Result'"}},
    {"ResultWinsOverTheExecutionResult",
     R"({"taskId": 3, "lastSentInfo": "{\"Result\": \"Terminated\"}", "lastExecutionResult": "{\"code\":\"ok\"}"})",
     3, UpdateStatus::Terminated, "", R"({"code":"ok"})", {}, {"Derived status"}},
    {"UnparseableExecutionResultLeavesUnknownAndKeepsTheText",
     R"({"taskId": 4, "lastSentInfo": "{}", "lastExecutionResult": "not json"})", 4, UpdateStatus::Unknown, "",
     "not json", {"Could not parse 'lastExecutionResult': ", ". Leaving status as Unknown."}},
    {"ExecutionResultOfAnotherTypeCountsAsAbsent",
     R"({"taskId": 4, "lastSentInfo": "{}", "lastExecutionResult": {"code": "ok"}})", 4, UpdateStatus::Unknown, "",
     "", {"Update result json does not contain key 'lastExecutionResult'"}},
    {"MissingTaskIdWarnsAndGoesOn", R"({"lastSentInfo": "{\"Result\": \"Corrupted\"}"})", -1,
     UpdateStatus::Corrupted, "", "", {"Update result json does not contain key 'taskId'"}},
    {"EmptyInfoKeepsTheTaskId", R"({"taskId": 5, "lastSentInfo": ""})", 5, UpdateStatus::Unknown, "", "",
     {"Could not fetch update result: empty lastSentInfo"}},
    {"EmptyInfoWithTaskIdZeroIsAParseError", R"({"taskId": 0, "lastSentInfo": "\n"})", -1, UpdateStatus::Unknown, "",
     "", {"Could not fetch update result: Couldn't parse update result: The document is empty. (0)"}},
    {"NotJson", "quindle2 was here", -1, UpdateStatus::Unknown, "", "",
     {"Could not fetch update result: Couldn't parse update result: Invalid value. (0)"}},
    {"NotAnObject", "[1]", -1, UpdateStatus::Unknown, "", "",
     {"Could not fetch update result: Couldn't parse update result: Json is not an object"}},
    {"InfoMissing", R"({"taskId": 6})", -1, UpdateStatus::Unknown, "", "",
     {"Couldn't parse update result: Field lastSentInfo required"}},
    {"TaskIdNotAnInteger", R"({"taskId": "6", "lastSentInfo": "{}"})", -1, UpdateStatus::Unknown, "", "",
     {"Couldn't parse update result: Can not parse taskId: Int64expected"}},
    {"UnknownResultName", R"({"taskId": 6, "lastSentInfo": "{\"Result\": \"success\"}"})", -1, UpdateStatus::Unknown,
     "", "", {"Couldn't parse update result: Unknown result value: success"}},
    {"FailedWithoutCode", R"({"taskId": 6, "lastSentInfo": "{\"Result\": \"Failed\", \"Description\": \"x\"}"})", -1,
     UpdateStatus::Unknown, "", "", {"Couldn't parse update result: Field Code required"}},
};

// The case name becomes the test name, so each name must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(Files, ResultParsing, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Places --------------------------------------------------------------------------

struct PlaceCase {
    const char* name;
    // Whether a copy with task id 1 is written at the result place; atInstaller writes id 2 and
    // atOld writes id 3.
    bool atResult;
    bool atInstaller;
    bool atOld;
    // Passed to FetchLastUpdateResult: whether the installer's own copy may be read.
    bool useInstallerFolder;
    std::int64_t readTaskId;  // 0: no result
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

class ResultPlaces : public ResultFiles, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(ResultPlaces, AreTriedInOrder) {
    const PlaceCase& c = GetParam();
    if (c.atResult) {
        Write(resultPlace_, WithTaskId(1));
    }
    if (c.atInstaller) {
        Write(installerPlace_, WithTaskId(2));
    }
    if (c.atOld) {
        Write(oldPlace_, WithTaskId(3));
    }
    const auto result = Provider().FetchLastUpdateResult(c.useInstallerFolder);
    if (c.readTaskId == 0) {
        EXPECT_FALSE(result.has_value());
    } else {
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->taskId, c.readTaskId);
    }
}

// Read order is the result place, then the installer place when asked, then the old place. With
// every copy present id 1 wins. With only the installer copy and the flag off nothing is found,
// shown as 0.
const PlaceCase kPlaceCases[] = {
    {"NoFile", false, false, false, true, 0},
    {"ResultPlaceFirst", true, true, true, true, 1},
    {"InstallerFolderOnlyWhenAsked", false, true, false, false, 0},
    {"InstallerFolderWhenAsked", false, true, false, true, 2},
    {"InstallerFolderBeforeOldPlace", false, true, true, true, 2},
    {"OldPlaceWhenInstallerFolderNotAsked", false, true, true, false, 3},
    {"OldPlaceAlone", false, false, true, false, 3},
};

INSTANTIATE_TEST_SUITE_P(Files, ResultPlaces, ::testing::ValuesIn(kPlaceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResultFiles, FallbackPlaceStaysCurrentUntilTheResetRemovesEveryCopy) {
    Write(oldPlace_, WithTaskId(3));
    Write(installerPlace_, WithTaskId(2));
    // One provider is kept across calls because the place it last read is state held inside it.
    LastUpdateResultProvider provider = Provider();
    // The result place is missing and the installer folder is not asked, so the old place (id 3)
    // is read and becomes current.
    EXPECT_EQ(provider.FetchLastUpdateResult(false)->taskId, 3);
    EXPECT_TRUE(log_.Has(kChannel, debug, "Update result file does not exist: \"" + resultPlace_.string() + "\""));

    // A result that appears at the result place later is not looked at.
    Write(resultPlace_, WithTaskId(1));
    EXPECT_EQ(provider.FetchLastUpdateResult(false)->taskId, 3);
    EXPECT_EQ(provider.CurrentDataFilePath(), oldPlace_);

    // The reset removes the copies at the old place and the result place, then reverts the current
    // path to the result place.
    provider.ResetLastUpdateResult();
    EXPECT_FALSE(fs::exists(oldPlace_));
    EXPECT_FALSE(fs::exists(resultPlace_));
    // The installer's own file goes only when it was the one read.
    EXPECT_TRUE(fs::exists(installerPlace_));
    EXPECT_EQ(provider.CurrentDataFilePath(), resultPlace_);
    EXPECT_TRUE(log_.Has(kChannel, debug, "reverting path to [\"" + resultPlace_.string() + "\"]."));
    // With the installer folder not asked and both those copies gone, nothing is left to read.
    EXPECT_FALSE(provider.FetchLastUpdateResult(false).has_value());

    // Asking for the installer folder now reads its copy (id 2), and because it is the one read,
    // the next reset removes it.
    EXPECT_EQ(provider.FetchLastUpdateResult(true)->taskId, 2);
    provider.ResetLastUpdateResult();
    EXPECT_FALSE(fs::exists(installerPlace_));
    EXPECT_FALSE(provider.FetchLastUpdateResult(true).has_value());
    // A reset with nothing left is no failure.
    EXPECT_NO_THROW(provider.ResetLastUpdateResult());
}

TEST_F(ResultFiles, ProviderForOneFileHasNoInstallerFallback) {
    Write(installerPlace_, WithTaskId(2));
    // Built with a file name, the provider reads folder_/result.dat only; the installer copy is
    // ignored even when asked for.
    LastUpdateResultProvider provider(folder_, "result.dat", Places());
    EXPECT_FALSE(provider.FetchLastUpdateResult(true).has_value());
    Write(folder_ / "result.dat", WithTaskId(4));
    EXPECT_EQ(provider.FetchLastUpdateResult(true)->taskId, 4);
}

TEST_F(ResultFiles, UnreadableFileGivesUnknownAndARemovalFailureReachesTheCaller) {
    Write(resultPlace_ / "inside", "x");  // a directory where the file belongs
    LastUpdateResultProvider provider = Provider();
    // The path exists but cannot be read as a file, so a result still comes back with task id -1
    // and status Unknown, and the failure is logged as an error.
    const auto result = provider.FetchLastUpdateResult(false);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->taskId, -1);
    EXPECT_EQ(result->status, UpdateStatus::Unknown);
    EXPECT_TRUE(log_.Has(kChannel, error, "Could not fetch update result: "));
    // Removing the non-empty directory fails, and the reset lets that filesystem_error reach the
    // caller.
    EXPECT_THROW(provider.ResetLastUpdateResult(), fs::filesystem_error);
}

TEST(UpdateResultText, ShowsStatusAndCompactError) {
    UpdateResult result;
    result.status = UpdateStatus::Success;
    std::ostringstream os;
    // With no error set, nothing follows "Error:"; a set error prints as compact JSON.
    os << result;
    EXPECT_EQ(os.str(), "{ Status: Success; Error: }");

    result.status = UpdateStatus::Failed;
    result.error = Err::DomainError("Quindle2", "E1", "disk full");
    os.str("");
    os << result;
    EXPECT_EQ(os.str(), R"({ Status: Failed; Error: {"domain":"Quindle2","code":"E1","reason":"disk full"}})");
}

TEST(BootstrapOutputNames, TagNamesAndResultsInStatusOrder) {
    using namespace Zembrix::Quindle2::BootstrapOutput;
    // TagName accepts only the bracketed form of a known tag; the bare name or an unknown tag
    // gives an empty string.
    EXPECT_EQ(TagName("[Result]"), "Result");
    EXPECT_EQ(TagName("[Description]"), "Description");
    EXPECT_EQ(TagName("[Unknown]"), "");
    EXPECT_EQ(TagName("Result"), "");
    EXPECT_EQ(Tags().size(), 13u);
    ASSERT_EQ(Results().size(), 8u);
    EXPECT_EQ(ToString(UpdateStatus::RebootPrerequisites), "RebootPrerequisites");
    EXPECT_EQ(ToString(UpdateStatus::Canceled), "Canceled");
}

TEST(UpdateResultPlacesDefault, AreTheInstallerFolderAndTheOldLogPlace) {
    const UpdateResultPlaces places = UpdateResultPlaces::Default();
    // The production defaults are absolute system paths, unlike the scratch layout ResultFiles
    // builds.
    EXPECT_EQ(places.defaultFolder.string(), "/opt/zembrix/Quindle2");
    EXPECT_EQ(places.oldPlaces, (std::vector<fs::path>{"/var/log/ZembrixRemoteInstall/logs/quindle2.dat"}));
}

}  // namespace
