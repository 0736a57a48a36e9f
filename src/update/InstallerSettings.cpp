#include "update/InstallerSettings.h"

#include "update/BaseExecutor.h"
#include "update/InstallerFiles.h"

namespace Zembrix::Kzp::RemInst {

namespace fs = boost::filesystem;

fs::path InstallerSettings::ConfigFile() const { return location / g_configFileName; }

fs::path InstallerSettings::DataFile() const { return location / g_dataFileName; }

// Plain concatenation, not a path join: the script sits beside the installer
// whatever the location's spelling.
fs::path InstallerSettings::LaunchScript() const { return fs::path(location.string() + "/quindle2.sh"); }

InstallerSettings InstallerSettings::Default() {
    InstallerSettings settings;
    settings.location = fs::path(g_updateFilesLocation);
    settings.sourceDir = fs::path(g_srcBaseDir) / g_srcDirName;
    settings.resultPlaces = UpdateResultPlaces::Default();
    return settings;
}

}  // namespace Zembrix::Kzp::RemInst
