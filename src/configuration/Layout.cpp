#include "configuration/Layout.h"

#include <sys/stat.h>

#include <cerrno>
#include <initializer_list>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

namespace Zembrix::Kzp {
namespace {

// The separator rules of these paths are those of Boost.Filesystem's append:
// no "/" after an empty or slash-terminated left part, nothing for an empty
// right part.
std::string Join(const std::string& base, std::initializer_list<std::string> parts) {
    boost::filesystem::path result(base);
    for (const std::string& part : parts) {
        result /= part;
    }
    return result.string();
}

}  // namespace

std::string Layout::ZembrixHome() {
    return "/opt/zembrix/";
}

std::string Layout::TulvonHome() {
    return ZembrixHome();
}

std::string Layout::TulvonBinariesHome() {
    return TulvonHome();
}

std::string Layout::WorkingDir(const std::string& unitName) {
    return Join(TulvonHome(), {"var", unitName});
}

std::string Layout::LogFiles(const std::string& unitName) {
    return Join(TulvonHome(), {"var", "log", unitName});
}

std::string Layout::RunFiles(const std::string& unitName) {
    return Join(TulvonHome(), {"var", "run", unitName});
}

std::string Layout::ConfigFiles() {
    return Join(TulvonHome(), {"etc"});
}

std::string Layout::UnitConfigurationFiles(const std::string& unitName) {
    return Join(ConfigFiles(), {unitName});
}

std::string Layout::TulvonYnxAgentUnitConfigurationFiles() {
    static const std::string path = UnitConfigurationFiles("ynx-agent");
    return path;
}

std::string Layout::LibFiles(const std::string& unitName) {
    return Join(TulvonBinariesHome(), {"lib", unitName});
}

std::string Layout::BinFiles() {
    return Join(TulvonBinariesHome(), {"bin"});
}

std::string Layout::CommonLibFiles() {
    return Join(TulvonBinariesHome(), {"lib"});
}

std::string CreateDirs(const std::string& path, unsigned mode) {
    namespace fs = boost::filesystem;
    const fs::path target(path);
    // exists() throws for every failed status query except "not found".
    if (fs::exists(target)) {
        return path;
    }
    fs::path prefix;
    for (const fs::path& part : target) {
        prefix /= part;
        if (fs::exists(prefix)) {
            continue;
        }
        // mkdir applies the mask, so a mask stricter than the mode keeps the
        // directory as private as whoever started the agent wanted it; a
        // directory another process made meanwhile is left alone.
        if (::mkdir(prefix.c_str(), static_cast<mode_t>(mode) & ~(S_IWGRP | S_IWOTH)) != 0) {
            const int err = errno;
            if (err == EEXIST && fs::is_directory(prefix)) {
                continue;
            }
            throw fs::filesystem_error("CreateDirs", prefix,
                                       boost::system::error_code(err, boost::system::system_category()));
        }
    }
    return path;
}

}  // namespace Zembrix::Kzp
