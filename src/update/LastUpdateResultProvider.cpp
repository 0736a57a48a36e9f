/*
 * Reads the installer's last result from a JSON data file and turns it into an UpdateResult:
 * status, task id, error and the raw execution result. The provider picks the file. When its own
 * file is missing it falls back to the installer folder and the old places, and it keeps the place
 * it found until ResetLastUpdateResult removes every copy and returns to the primary path. Parsing
 * prefers the result tag inside "lastSentInfo" and derives the status from "lastExecutionResult"
 * only when that tag gives none. Any read or parse failure becomes status Unknown, keeping the
 * task id when it was already known.
 */
#include "update/LastUpdateResultProvider.h"

#include <algorithm>
#include <utility>

#include <boost/filesystem/operations.hpp>

#include "common/FileUtils.h"
#include "common/Json.h"
#include "common/JsonHelpers.h"
#include "common/StringUtils.h"
#include "logger/Log.h"
#include "logger/ScopeTracer.h"
#include "update/BootstrapOutput.h"
#include "update/InstallerFiles.h"

namespace fs = boost::filesystem;

namespace Zembrix::Kzp::RemInst {
namespace {

const char* const kChannel = "LastUpdateResult";
const char* const kLogsFolder = "logs";
const char* const zembrixRemoteInstall = "ZembrixRemoteInstall";
// Stripped from the embedded JSON texts before they are logged or parsed.
const char* const kControlSymbols = "\n\r\t";

const fs::path& completedTaskDataFilePath() {
    // Relative path appended to each old place, so the file sits under its "logs" folder.
    static const fs::path path = fs::path(kLogsFolder) / kInstallerDataFileName;
    return path;
}

// The top-level keys and the keys inside "lastSentInfo". The latter come from BootstrapOutput, so
// they follow the installer's tag names. Built once, on first use.
struct Keys {
    std::string taskIdKey = "taskId";
    std::string lastSentInfoKey = "lastSentInfo";
    std::string lastExecutionResultKey = "lastExecutionResult";
    std::string resultKey = Quindle2::BootstrapOutput::TagName(Quindle2::BootstrapOutput::g_ResultTag);
    std::string codeKey = Quindle2::BootstrapOutput::TagName(Quindle2::BootstrapOutput::g_CodeTag);
    std::string descrKey = Quindle2::BootstrapOutput::TagName(Quindle2::BootstrapOutput::g_DescriptionTag);
};

const Keys& GetKeys() {
    static const Keys keys;
    return keys;
}

// Built with empty strings and then stripped of all members, giving the memberless error that
// UpdateResult starts with and that means no error.
Err::DomainError EmptyError() {
    Err::DomainError error("", "", "");
    error.RemoveAllMembers();
    return error;
}

fs::path LastUpdateResultFolderPathWithQuindlePath(const fs::path& folder) { return folder / kLogsFolder; }

fs::path DataFilePathWithFolder(const fs::path& folder) { return folder / kInstallerDataFileName; }

// The task service's result codes as the installer writes them into its
// execution result; their position is the code's value.
const char* const kExecutionCodes[] = {"ok", "error", "warning", "cancelled", "abandoned", "timedout"};

struct ExecutionOutcome {
    // 255 matches none of the six names. A missing, non-string or unknown code therefore falls to
    // Failed in DeriveStatus and is logged as "error".
    int code = 255;
    Err::DomainError error = EmptyError();
};

// Copies the object member `name` from `from` into `to`, replacing one already there. An absent
// member leaves `to` unchanged, and a non-object one throws. The key is added with StringRef,
// which does not copy the characters, so `name` must outlive `to`; both callers pass literals.
void CopyObjectMember(const rapidjson::Value& from, const char* name, Err::DomainError& to) {
    const auto member = from.FindMember(name);
    if (member == from.MemberEnd()) {
        return;
    }
    if (!member->value.IsObject()) {
        throw std::runtime_error(std::string("\"") + name + "\" field invalid: object expected");
    }
    // Deep copy into `to`'s allocator, so the copy does not point into `from`'s document.
    rapidjson::Value copy(member->value, to.GetAllocator());
    const auto existing = to.FindMember(name);
    if (existing != to.MemberEnd()) {
        existing->value = copy;
    } else {
        to.AddMember(rapidjson::StringRef(name), copy, to.GetAllocator());
    }
}

// The code and the error of an execution result text.
ExecutionOutcome ReadExecutionResult(const std::string& text) {
    const rapidjson::Document document = json::ParseObject(text);
    ExecutionOutcome outcome;
    const auto code = document.FindMember("code");
    if (code != document.MemberEnd() && code->value.IsString()) {
        const std::string name = code->value.GetString();
        // There is no break: the names are distinct, so at most one matches. Example: "cancelled"
        // sets code 3.
        for (int i = 0; i < 6; ++i) {
            if (name == kExecutionCodes[i]) {
                outcome.code = i;
            }
        }
    }
    const auto error = document.FindMember("error");
    if (error != document.MemberEnd()) {
        if (!error->value.IsObject()) {
            throw std::runtime_error("\"error\" field invalid: object expected");
        }
        // "reason" is optional and becomes empty text, while "domain" and "code" are always read
        // with ParseString.
        const auto reason = error->value.FindMember("reason");
        const std::string reasonText =
            reason != error->value.MemberEnd() ? json::ParseString(error->value, "reason") : std::string();
        outcome.error = Err::DomainError(json::ParseString(error->value, "domain"),
                                         json::ParseString(error->value, "code"), reasonText);
        CopyObjectMember(error->value, "context", outcome.error);
        CopyObjectMember(error->value, "debug", outcome.error);
    }
    return outcome;
}

// Maps the execution result text onto a status. Only "ok" and "warning" carry no error, and
// "warning" means Reboot. "cancelled" gives Canceled. "error", "abandoned", "timedout" and any
// unknown code give Failed with the parsed error. Example: {"code":"timedout"} has code 5, takes
// the default case and sets Failed.
void DeriveStatus(UpdateResult& result) {
    const Keys& keys = GetKeys();
    try {
        ExecutionOutcome outcome = ReadExecutionResult(result.lastExecutionResult);
        switch (outcome.code) {
            case 0:
                result.status = UpdateStatus::Success;
                break;
            case 2:
                result.status = UpdateStatus::Reboot;
                break;
            case 3:
                result.status = UpdateStatus::Canceled;
                result.error = std::move(outcome.error);
                break;
            default:
                result.status = UpdateStatus::Failed;
                result.error = std::move(outcome.error);
                break;
        }
        const char* codeName = outcome.code < 6 ? kExecutionCodes[outcome.code] : "error";
        KZP_LOG(kChannel, debug) << "Derived status from " << keys.lastExecutionResultKey << ": " << codeName
                                 << " -> " << ToString(result.status);
    } catch (const std::exception& e) {
        result.status = UpdateStatus::Unknown;
        KZP_LOG(kChannel, warning) << "Could not parse '" << keys.lastExecutionResultKey << "': " << e.what()
                                   << ". Leaving status as Unknown.";
    }
}

// Parses the data file text. Exceptions other than LastUpdateResultException are rewrapped with a
// common prefix, and the fetch turns both kinds into an Unknown result.
UpdateResult ParseJsonToUpdateResult(const std::string& text) {
    ScopeTracer tracer(trace, "ParseJsonToUpdateResult()", kChannel);
    const Keys& keys = GetKeys();
    KZP_LOG(kChannel, debug) << "Update result json: " << text;
    UpdateResult result;
    try {
        const rapidjson::Document document = json::ParseObject(text);
        // taskId is optional; without it the result keeps -1.
        if (document.HasMember(keys.taskIdKey.c_str())) {
            result.taskId = json::ParseInt64(document, keys.taskIdKey);
            KZP_LOG(kChannel, debug) << "Task ID: " << result.taskId;
        } else {
            KZP_LOG(kChannel, warning) << "Update result json does not contain key '" << keys.taskIdKey << "'";
        }

        const std::string lastSentInfo =
            Utils::RemoveSymbols(json::ParseString(document, keys.lastSentInfoKey), kControlSymbols);
        KZP_LOG(kChannel, debug) << "Last sent info: " << lastSentInfo;
        // The absent-id value -1 also passes this test, so an empty lastSentInfo throws for every
        // task id but 0. The exception carries the id so the fetch can still report it.
        if (lastSentInfo.empty() && result.taskId != 0) {
            throw LastUpdateResultException("empty " + keys.lastSentInfoKey, result.taskId);
        }

        const rapidjson::Document info = json::ParseObject(lastSentInfo);
        if (info.HasMember(keys.resultKey.c_str())) {
            const std::string name = json::ParseString(info, keys.resultKey);
            const auto& results = Quindle2::BootstrapOutput::Results();
            const auto position = std::find(results.begin(), results.end(), name);
            if (position == results.end()) {
                throw std::runtime_error("Unknown result value: " + name);
            }
            // The found position is the status value; this relies on the order UpdateStatus shares
            // with BootstrapOutput::Results(). Example: the name at position 2 becomes Reboot.
            result.status = static_cast<UpdateStatus>(position - results.begin());
            // Only Failed takes an error, built from the installer's own code and description;
            // other statuses keep the empty error.
            if (result.status == UpdateStatus::Failed) {
                result.error = Err::DomainError("Quindle2", json::ParseString(info, keys.codeKey),
                                                json::ParseString(info, keys.descrKey));
                KZP_LOG(kChannel, debug) << "Error json: " << result.error.ToString();
            }
        } else {
            KZP_LOG(kChannel, warning) << keys.lastSentInfoKey << " does not contain key '" << keys.resultKey
                                       << "', falling back to " << keys.lastExecutionResultKey;
        }

        const auto execution = document.FindMember(keys.lastExecutionResultKey.c_str());
        if (execution != document.MemberEnd() && execution->value.IsString()) {
            result.lastExecutionResult = Utils::RemoveSymbols(
                std::string(execution->value.GetString(), execution->value.GetStringLength()), kControlSymbols);
            KZP_LOG(kChannel, debug) << "Last execution result: " << result.lastExecutionResult;
            // The execution result is always stored when it is a string. It decides the status
            // only when lastSentInfo had no result tag or named Unknown itself.
            if (result.status == UpdateStatus::Unknown) {
                DeriveStatus(result);
            }
        } else {
            KZP_LOG(kChannel, warning) << "Update result json does not contain key '" << keys.lastExecutionResultKey
                                       << "'";
        }
    } catch (const LastUpdateResultException&) {
        // Rethrown unwrapped so that the caller can still read its taskId.
        throw;
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Couldn't parse update result: ") + e.what());
    }
    return result;
}

// Returns a reference into `places`, so it stays valid as long as the provider does.
const std::vector<fs::path>& GetOldLastUpdateResultPaths(const UpdateResultPlaces& places) {
    ScopeTracer tracer(trace, "GetOldLastUpdateResultPaths()", kChannel);
    return places.oldPlaces;
}

}  // namespace

std::string ToString(UpdateStatus status) {
    // at() throws std::out_of_range for a value past the end of Results().
    return Quindle2::BootstrapOutput::Results().at(static_cast<std::size_t>(status));
}

UpdateResult::UpdateResult() : error(EmptyError()) {}

std::ostream& operator<<(std::ostream& os, const UpdateResult& result) {
    return os << "{ Status: " << ToString(result.status) << "; Error: " << result.error.ToString() << "}";
}

UpdateResultPlaces UpdateResultPlaces::Default() {
    // The installer's folder is the default place. The single old place is
    // "/var/log/ZembrixRemoteInstall" followed by the logs-relative data file path.
    return UpdateResultPlaces{
        fs::path(g_updateFilesLocation),
        {fs::path("/var/log") / zembrixRemoteInstall / completedTaskDataFilePath()},
    };
}

LastUpdateResultProvider::LastUpdateResultProvider() : LastUpdateResultProvider(fs::path(g_updateFilesLocation)) {}

LastUpdateResultProvider::LastUpdateResultProvider(const fs::path& folder)
    : LastUpdateResultProvider(folder, UpdateResultPlaces::Default()) {}

LastUpdateResultProvider::LastUpdateResultProvider(const fs::path& folder, const std::string& fileName)
    : LastUpdateResultProvider(folder, fileName, UpdateResultPlaces::Default()) {}

// The primary file is folder/logs/<data file>. The installer's own file, folder/<data file>, is
// the first fallback when a fetch asks for it.
LastUpdateResultProvider::LastUpdateResultProvider(const fs::path& folder, UpdateResultPlaces places)
    : dataFilePath_(DataFilePathWithFolder(LastUpdateResultFolderPathWithQuindlePath(folder))),
      currentDataFilePath_(dataFilePath_),
      defaultDataFilePath_(DataFilePathWithFolder(folder)),
      places_(std::move(places)) {
    ScopeTracer tracer(trace, "LastUpdateResultProvider()", kChannel);
}

LastUpdateResultProvider::LastUpdateResultProvider(const fs::path& folder, const std::string& fileName,
                                                   UpdateResultPlaces places)
    : dataFilePath_(folder / fileName), currentDataFilePath_(dataFilePath_), places_(std::move(places)) {
    ScopeTracer tracer(trace, "LastUpdateResultProvider()", kChannel);
}

LastUpdateResultProvider::~LastUpdateResultProvider() = default;

std::optional<UpdateResult> LastUpdateResultProvider::FetchLastUpdateResult(bool useInstallerFolder) const {
    ScopeTracer tracer(trace, "FetchLastUpdateResult()", kChannel);
    try {
        // A missing primary file is looked for elsewhere; an existing one is read without looking
        // further.
        if (!fs::exists(currentDataFilePath_)) {
            KZP_LOG(kChannel, debug) << "Update result file does not exist: " << currentDataFilePath_;
            // A copy, so inserting the installer-folder path does not change places_.
            std::vector<fs::path> candidates = GetOldLastUpdateResultPaths(places_);
            if (useInstallerFolder && !defaultDataFilePath_.empty()) {
                candidates.insert(candidates.begin(), defaultDataFilePath_);
            }
            bool found = false;
            for (const fs::path& candidate : candidates) {
                if (fs::exists(candidate)) {
                    // Kept in the mutable member: later fetches read this place directly until
                    // ResetLastUpdateResult.
                    currentDataFilePath_ = candidate;
                    found = true;
                    break;
                }
                KZP_LOG(kChannel, debug) << "Old update result file also does not exist: " << candidate;
            }
            if (!found) {
                // The only empty outcome: no candidate exists.
                return std::nullopt;
            }
        }
        KZP_LOG(kChannel, debug) << "getting json from " << currentDataFilePath_.string();
        return ParseJsonToUpdateResult(Utils::ReadTextFile(currentDataFilePath_.string()));
    } catch (const std::exception& e) {
        // Filesystem and read errors land here too, so a failing check or read gives status
        // Unknown instead of throwing.
        KZP_LOG(kChannel, error) << "Could not fetch update result: " << e.what();
        UpdateResult result;
        // Only this exception type carries an id; for the others taskId stays -1.
        if (const auto* failure = dynamic_cast<const LastUpdateResultException*>(&e)) {
            result.taskId = failure->taskId;
        }
        return result;
    }
}

void LastUpdateResultProvider::ResetLastUpdateResult() {
    ScopeTracer tracer(trace, "ResetLastUpdateResult()", kChannel);
    // fs::remove does not treat an absent file as an error; it returns false.
    fs::remove(currentDataFilePath_);

    // This is the logs file under the default folder, which differs from defaultDataFilePath_. It
    // is skipped when it is the file just removed.
    const fs::path defaultResultPlace =
        DataFilePathWithFolder(LastUpdateResultFolderPathWithQuindlePath(places_.defaultFolder));
    if (defaultResultPlace != currentDataFilePath_ && fs::exists(defaultResultPlace)) {
        KZP_LOG(kChannel, debug) << "Additionally removing old update data file at the default path.";
        fs::remove(defaultResultPlace);
    }
    // An old place equal to the current path was removed above and is skipped.
    for (const fs::path& old : GetOldLastUpdateResultPaths(places_)) {
        if (old != currentDataFilePath_ && fs::exists(old)) {
            KZP_LOG(kChannel, debug) << "Additionally removing old update data file from the old path: " << old;
            fs::remove(old);
        }
    }
    KZP_LOG(kChannel, debug) << "reverting path to [" << dataFilePath_ << "].";
    // Reached only when every removal succeeded; a removal that throws leaves the provider at the
    // fallback place.
    currentDataFilePath_ = dataFilePath_;
}

}  // namespace Zembrix::Kzp::RemInst
