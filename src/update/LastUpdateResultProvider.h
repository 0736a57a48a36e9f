#pragma once
#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "common/Json.h"  // first: it fixes the parse flags of every later RapidJSON include

#include "common/DomainError.h"

namespace Zembrix::Kzp::RemInst {

// Positions match BootstrapOutput::Results().
enum class UpdateStatus : std::int32_t {
    Success = 0,
    Failed = 1,
    Reboot = 2,
    Canceled = 3,
    Terminated = 4,
    Corrupted = 5,
    RebootPrerequisites = 6,
    Unknown = 7,
};

std::string ToString(UpdateStatus status);

struct UpdateResult {
    UpdateResult();

    std::int64_t taskId = -1;
    UpdateStatus status = UpdateStatus::Unknown;
    // An object without members when the run reported no error.
    Err::DomainError error;
    std::string lastExecutionResult;
};

// "{ Status: <name>; Error: <compact error JSON>}"
std::ostream& operator<<(std::ostream& os, const UpdateResult& result);

// A failure to read the result after its task id was known.
class LastUpdateResultException : public std::runtime_error {
public:
    LastUpdateResultException(const std::string& message, std::int64_t taskId)
        : std::runtime_error(message), taskId(taskId) {}
    std::int64_t taskId;
};

// Where, besides its own places, a provider looks for and removes result
// files. The defaults are the installer's directory and the old place under
// "/var/log"; tests point them into temporary directories.
struct UpdateResultPlaces {
    boost::filesystem::path defaultFolder;
    std::vector<boost::filesystem::path> oldPlaces;

    static UpdateResultPlaces Default();
};

// Finds the installer's last result in "logs/quindle2.dat" under its folder
// or at a fallback place, reads it, and removes it once used. A fetch that
// finds the file at a fallback place keeps reading there until a reset.
// One thread at a time.
class LastUpdateResultProvider {
public:
    LastUpdateResultProvider();
    explicit LastUpdateResultProvider(const boost::filesystem::path& folder);
    // The result at folder/fileName; no installer-folder fallback.
    LastUpdateResultProvider(const boost::filesystem::path& folder, const std::string& fileName);
    LastUpdateResultProvider(const boost::filesystem::path& folder, UpdateResultPlaces places);
    LastUpdateResultProvider(const boost::filesystem::path& folder, const std::string& fileName,
                             UpdateResultPlaces places);
    virtual ~LastUpdateResultProvider();

    // Empty only when no data file exists in any place looked at; a file that
    // cannot be read or parsed gives status Unknown. `useInstallerFolder`
    // makes the installer's own data file the first fallback.
    virtual std::optional<UpdateResult> FetchLastUpdateResult(bool useInstallerFolder) const;
    // Removes the data files and returns to the result place. A removal that
    // fails for another reason than absence throws.
    virtual void ResetLastUpdateResult();

    const boost::filesystem::path& CurrentDataFilePath() const { return currentDataFilePath_; }

private:
    boost::filesystem::path dataFilePath_;
    mutable boost::filesystem::path currentDataFilePath_;
    boost::filesystem::path defaultDataFilePath_;
    UpdateResultPlaces places_;
};

}  // namespace Zembrix::Kzp::RemInst
