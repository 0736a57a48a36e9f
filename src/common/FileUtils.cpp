#include "common/FileUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

#include "logger/Log.h"

namespace Zembrix::Kzp::Utils {
namespace {

constexpr const char* kChannel = "Utils";

// Owner writes, everyone may read.
constexpr mode_t kFileMode = 0644;

// A stream asks for 0666 when it creates a file, which an inherited mask of 0
// leaves writable by everyone; creating the file first gives it `kFileMode`.
// An existing file keeps its mode. Failures are left for the stream's own
// open to report.
void CreateWithMode(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kFileMode);
    if (fd >= 0) {
        ::close(fd);
    }
}

template <typename Stream>
Stream Open(const std::string& path, std::ios_base::openmode mode) {
    errno = 0;
    Stream stream(path, mode);
    if (stream.fail()) {
        const int err = errno;
        const std::string message =
            "Failed to open " + path + ": " + std::strerror(err) + "(" + std::to_string(err) + ")";
        KZP_LOG(kChannel, error) << message;
        throw std::runtime_error(message);
    }
    return stream;
}

}  // namespace

std::ifstream OpenFileForReading(const std::string& path) { return Open<std::ifstream>(path, std::ios::in); }

std::ofstream OpenFileForWriting(const std::string& path) {
    CreateWithMode(path);
    return Open<std::ofstream>(path, std::ios::out | std::ios::trunc);
}

std::string ReadTextFile(const std::string& path) {
    auto stream = OpenFileForReading(path);
    std::ostringstream buffer;
    buffer << stream.rdbuf();
    return buffer.str();
}

void WriteTextFile(const std::string& path, std::string_view text) {
    CreateWithMode(path);
    std::ofstream stream(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!stream.is_open()) {
        throw std::runtime_error("Cannot open file " + path);
    }
    stream.write(text.data(), static_cast<std::streamsize>(text.size()));
}

int RestrictRegularFile(int fd, unsigned mode) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return errno;
    }
    if (!S_ISREG(info.st_mode)) {
        return EINVAL;
    }
    return ::fchmod(fd, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

void WritePrivateTextFile(const std::string& path, std::string_view text) {
    const auto fail = [](const char* step) {
        throw std::system_error(errno, std::generic_category(), step);
    };
    // O_NONBLOCK: a FIFO at the name must not hold the open until a reader
    // comes; it changes nothing for a regular file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        fail("open");
    }
    // The mode given to open applies to a new file only.
    if (const int failure = RestrictRegularFile(fd, 0600); failure != 0) {
        ::close(fd);
        errno = failure;
        fail("open");
    }
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int err = errno;
            ::close(fd);
            errno = err;
            fail("write");
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        fail("write");
    }
}

void RemoveDir(const std::string& path) {
    KZP_LOG(kChannel, debug) << "Removing dir [" << path << "].";
    try {
        boost::filesystem::remove_all(path);
    } catch (const boost::filesystem::filesystem_error& e) {
        KZP_LOG(kChannel, error) << "Deleting a remote directory failed: " << e.what();
    }
}

}  // namespace Zembrix::Kzp::Utils
