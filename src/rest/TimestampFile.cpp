/*
 * Keeps event time stamps in a YAML mapping on disk. Get loads the whole file and converts one
 * entry with stoll. Set checks the path first, then either writes a fresh one-entry map (missing
 * or unloadable file) or updates the loaded map and emits it again. Every write goes through
 * Write: a temporary file created with mkostemp beside the target is written, given mode 0644,
 * fsynced and closed, renamed over the target, and then the directory is synced. Set logs every
 * failure instead of throwing.
 */
#include "rest/TimestampFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/filesystem/path.hpp>
#include <yaml-cpp/yaml.h>

#include "logger/Log.h"

namespace Zembrix::Kzp {
namespace {

const char* const kChannel = "RebootDetector";

// Must run right after the failing call, before anything else can change errno.
[[noreturn]] void ThrowErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// stat follows symbolic links, so a link to a directory counts as a directory too.
bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// write may accept fewer bytes than asked; a 100-byte text with a first write of 60 leaves 40 for
// the next pass. EINTR is retried.
void WriteAll(int fd, std::string_view text, const std::string& tempPath) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            ThrowErrno("Cannot write " + tempPath);
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Makes the rename itself durable; a failure here loses nothing that the
// rename has not already made visible, so it is not reported.
void SyncDirectory(const std::string& dir) {
    // O_DIRECTORY makes the open fail on anything that is not a directory; any failure just skips
    // the sync.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Reads the file before parsing: yaml-cpp leaks its buffer when a read error
// (a directory at the path, for one) unwinds through its stream.
YAML::Node LoadYamlFile(const std::string& path) {
    if (IsDirectory(path)) {
        throw std::runtime_error("[" + path + "] is a directory");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // A missing or unreadable file throws before any parsing starts.
        throw YAML::BadFile(path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        throw YAML::BadFile(path);
    }
    // Malformed text makes YAML::Load throw its parser exception, which Set treats as a damaged
    // file.
    return YAML::Load(text.str());
}

void LogCheckFailed(const std::string& path, const std::string& failure) {
    KZP_LOG(kChannel, error) << "file [" << path << "] check failed: " << failure;
}

}  // namespace

PathCheck CheckPath(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        return {PathCheck::Kind::exists, {}};
    }
    // errno is saved before the error_code is built, since building its message may change errno.
    const int error = errno;
    if (error == ENOENT) {
        return {PathCheck::Kind::missing, {}};
    }
    return {PathCheck::Kind::failed, std::error_code(error, std::generic_category()).message()};
}

TimestampFile::TimestampFile(std::string path, BeforeRename beforeRename)
    : path_(std::move(path)), beforeRename_(std::move(beforeRename)) {}

// A const node lookup does not insert the event, so a missing key stays undefined and throws
// below.
std::int64_t TimestampFile::Get(const std::string& event) const {
    const YAML::Node document = LoadYamlFile(path_);
    const YAML::Node value = document[event];
    if (!value.IsDefined()) {
        throw YAML::InvalidNode(event);
    }
    // stoll stops at the first non-digit: "1700000000000" reads fully, "12abc" reads as 12, and
    // "null" throws std::invalid_argument.
    const std::string text = value.IsNull() ? std::string("null") : value.as<std::string>();
    return std::stoll(text);
}

void TimestampFile::Set(const std::string& event, std::int64_t nowMs) const {
    try {
        const PathCheck check = CheckPath(path_);
        // A missing file gets a new mapping holding this event alone.
        if (check.kind == PathCheck::Kind::missing) {
            WriteFresh(event, nowMs);
            return;
        }
        // On any other stat failure the existing file is left untouched.
        if (check.kind == PathCheck::Kind::failed) {
            LogCheckFailed(path_, check.error);
            return;
        }
        if (IsDirectory(path_)) {
            KZP_LOG(kChannel, debug) << "[" << path_ << "] is a directory; time stamp of [" << event
                                     << "] not stored";
            return;
        }

        YAML::Node document;
        try {
            document = LoadYamlFile(path_);
        } catch (const std::exception& e) {
            KZP_LOG(kChannel, warning) << "file [" << path_ << "] is damaged, replacing it: " << e.what();
            // unlink never removes a directory, even if one appeared meanwhile.
            ::unlink(path_.c_str());
            // The path is checked again, so a file created meanwhile by someone else is left alone
            // rather than overwritten.
            const PathCheck again = CheckPath(path_);
            if (again.kind == PathCheck::Kind::missing) {
                WriteFresh(event, nowMs);
            } else if (again.kind == PathCheck::Kind::failed) {
                LogCheckFailed(path_, again.error);
            }
            return;
        }

        // Stored as a string scalar; Get reads it back with stoll. Other entries keep their place
        // in the mapping.
        document[event] = std::to_string(nowMs);
        YAML::Emitter out;
        out << document;
        Write(out.c_str());
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, error) << "Setting timestamp to [" << event << "] threw exception: " << e.what();
    }
}

void TimestampFile::WriteFresh(const std::string& event, std::int64_t nowMs) const {
    YAML::Emitter out;
    out << YAML::BeginMap << YAML::Key << event << YAML::Value << nowMs << YAML::EndMap;
    Write(out.c_str());
}

void TimestampFile::Write(const std::string& text) const {
    // mkostemp needs the six trailing X's and rewrites them in place, so tempPath holds the real
    // name afterwards. Being in the same directory keeps the rename on one file system.
    std::string tempPath = path_ + ".tmpXXXXXX";
    const int fd = ::mkostemp(tempPath.data(), O_CLOEXEC);
    if (fd < 0) {
        ThrowErrno("Cannot create a temporary file beside " + path_);
    }
    bool open = true;
    try {
        WriteAll(fd, text, tempPath);
        // mkostemp creates the file readable only by its owner; fchmod widens it to 0644 before
        // the content is flushed.
        if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) {
            ThrowErrno("Cannot flush " + tempPath);
        }
        // Cleared before close, so a failing close is not followed by a second close in the
        // handler.
        open = false;
        // A failed close may mean that delayed write-back failed.
        if (::close(fd) != 0) {
            ThrowErrno("Cannot close " + tempPath);
        }
    } catch (...) {
        if (open) {
            ::close(fd);
        }
        ::unlink(tempPath.c_str());
        throw;
    }
    // An exception from beforeRename_ or from rename removes the temporary file and propagates to
    // Set.
    try {
        if (beforeRename_) {
            beforeRename_(tempPath);
        }
        if (::rename(tempPath.c_str(), path_.c_str()) != 0) {
            ThrowErrno("Cannot replace " + path_);
        }
    } catch (...) {
        ::unlink(tempPath.c_str());
        throw;
    }
    // A bare file name has an empty parent, so the current directory is synced instead.
    const std::string dir = boost::filesystem::path(path_).parent_path().string();
    SyncDirectory(dir.empty() ? "." : dir);
}

}  // namespace Zembrix::Kzp
