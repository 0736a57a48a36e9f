#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace Zembrix::Kzp {

// Outcome of asking whether a path exists. Only "no such file or directory"
// counts as missing; every other failure (a path component that is not a
// directory, a denied search) is an error with the system's text.
struct PathCheck {
    enum class Kind { exists, missing, failed };
    Kind kind = Kind::failed;
    std::string error;
};

PathCheck CheckPath(const std::string& path);

// The reboot detector's YAML mapping of event names to milliseconds since the
// Unix epoch. Writes go to a temporary file in the same directory, which is
// flushed and then renamed over the file, so a crash or a full disk leaves
// either the old or the new content, never a torn file.
class TimestampFile {
public:
    // Called with the temporary file's path after it has been written and
    // flushed, right before the rename; lets tests break the write there.
    using BeforeRename = std::function<void(const std::string& tempPath)>;

    explicit TimestampFile(std::string path, BeforeRename beforeRename = {});

    const std::string& Path() const noexcept { return path_; }

    // The event's stamp. Throws the YAML library's exception for a missing or
    // unparsable file, a missing event or a value that is not a scalar, and
    // std::invalid_argument / std::out_of_range ("stoll") for a value without
    // leading digits or out of range; a null value reads as "null".
    std::int64_t Get(const std::string& event) const;

    // Stores `nowMs` as the event's stamp, keeping the other entries in place.
    // A file that does not load as YAML is replaced by one holding the event
    // alone. Never throws: failures are logged and leave the old file intact.
    // A directory at the path (the working directory itself when no file name
    // is configured) is never written to nor removed.
    void Set(const std::string& event, std::int64_t nowMs) const;

private:
    void WriteFresh(const std::string& event, std::int64_t nowMs) const;
    void Write(const std::string& text) const;

    std::string path_;
    BeforeRename beforeRename_;
};

}  // namespace Zembrix::Kzp
