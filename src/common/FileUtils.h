#pragma once
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace Zembrix::Kzp::Utils {

// Both log and throw std::runtime_error
// "Failed to open <path>: <system error text>(<error number>)" on failure.
// Files created for writing here and by WriteTextFile are created with mode
// 0644, so no inherited creation mask leaves them writable by group or
// others; an existing file keeps its mode.
std::ifstream OpenFileForReading(const std::string& path);
std::ofstream OpenFileForWriting(const std::string& path);

// The whole content of the file, bytes unchanged.
std::string ReadTextFile(const std::string& path);

// Replaces the file's content with `text`; throws std::runtime_error
// "Cannot open file <path>" when it cannot be opened.
void WriteTextFile(const std::string& path, std::string_view text);

// For files that hold identities, tokens or credentials: replaces the file's
// content with `text` and leaves it readable and writable by its owner only
// (0600), also when it existed before with a wider mode. A symbolic link, or
// anything else that is not a regular file, in its place is refused. Throws
// std::system_error with the system's error code and the failed step ("open"
// or "write") as its text.
void WritePrivateTextFile(const std::string& path, std::string_view text);

// Sets the mode of the open file `fd` to `mode` when it is a regular file.
// Returns 0, or the error number: EINVAL for anything that is not a regular
// file (a FIFO or a directory at a name is not ours to restrict).
int RestrictRegularFile(int fd, unsigned mode);

// Removes `path` with everything below it; failures are logged, not thrown.
void RemoveDir(const std::string& path);

}  // namespace Zembrix::Kzp::Utils
