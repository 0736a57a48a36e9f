#pragma once
#include <string>

namespace Zembrix::Kzp {

// Directories of the installation. Every path is fixed at build time apart
// from the unit name; nothing here reads the configuration, the environment
// or the file system.
class Layout {
public:
    static std::string ZembrixHome();
    static std::string TulvonHome();
    static std::string TulvonBinariesHome();

    static std::string WorkingDir(const std::string& unitName);
    static std::string LogFiles(const std::string& unitName);
    static std::string RunFiles(const std::string& unitName);
    static std::string ConfigFiles();
    static std::string UnitConfigurationFiles(const std::string& unitName);
    static std::string TulvonYnxAgentUnitConfigurationFiles();
    static std::string LibFiles(const std::string& unitName);
    static std::string BinFiles();
    static std::string CommonLibFiles();
};

// Owner writes, everyone may read and search, nothing is writable by group
// or others: the most a directory of the agent gets.
inline constexpr unsigned kDirectoryMode = 0755;

// Creates `path` with every missing parent when it does not exist; an
// existing path of any type is left alone. `mode` is the most a directory
// created here gets: never writable by group or others, and narrowed further
// by the process's file-mode creation mask. Returns `path`. Throws
// boost::filesystem::filesystem_error (carrying the path) on failure.
std::string CreateDirs(const std::string& path, unsigned mode = kDirectoryMode);

}  // namespace Zembrix::Kzp
