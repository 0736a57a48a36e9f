#pragma once
#include <chrono>
#include <string>

#include <boost/filesystem/path.hpp>

#include "update/LastUpdateResultProvider.h"

namespace Zembrix::Kzp::RemInst {

// Where the installer lives and how long its launch waits, in one place, so
// that tests can run the whole launch inside a temporary tree with short
// waits while the agent keeps the production values.
struct InstallerSettings {
    // The installer directory ("Quindle2" under the installation root).
    boost::filesystem::path location;
    // The installer's source tree that is copied into `location`.
    boost::filesystem::path sourceDir;
    // Where the installer's last result is looked for besides `location`.
    UpdateResultPlaces resultPlaces;
    // pgrep pattern of a running installer.
    std::string processPattern = "quindle2";
    // The helper that would start the installer as a transient unit.
    std::string systemdRun = "systemd-run";

    std::chrono::milliseconds copyRetryPause{std::chrono::seconds(15)};
    std::chrono::milliseconds statusPollInterval{std::chrono::seconds(2)};
    int statusPollCount = 150;
    std::chrono::milliseconds previousRunPause{std::chrono::seconds(60)};
    std::chrono::milliseconds previousRunLimit{std::chrono::seconds(900)};
    std::chrono::milliseconds finishPollInterval{std::chrono::seconds(1)};

    boost::filesystem::path ConfigFile() const;
    boost::filesystem::path DataFile() const;
    boost::filesystem::path LaunchScript() const;

    static InstallerSettings Default();
};

}  // namespace Zembrix::Kzp::RemInst
