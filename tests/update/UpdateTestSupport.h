#pragma once
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace Zembrix::Kzp::Test {

// A fresh directory under the system's temporary directory, removed with
// everything in it on destruction.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const boost::filesystem::path& Path() const { return path_; }
    boost::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // Writes `text` to `relative` (parents created) and returns its path.
    boost::filesystem::path Write(const std::string& relative, const std::string& text) const;

private:
    boost::filesystem::path path_;
};

// Writes `text` to `relative` under `dir` (parents created) and returns its path.
boost::filesystem::path WriteUnder(const boost::filesystem::path& dir, const std::string& relative, const std::string& text);

// Holds the first thread that writes a log record containing `text` inside
// the logging call until Release(), so a test can act while that thread is
// at a known point. Other records pass straight through.
class LogGate {
public:
    explicit LogGate(std::string text);
    ~LogGate();
    LogGate(const LogGate&) = delete;
    LogGate& operator=(const LogGate&) = delete;

    // Becomes ready when a thread is held.
    std::shared_future<void> Reached() const;
    void Release();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The queue as rows "<id> <state> <type> <requester> [<action>:<name> ...]",
// read through a connection of its own, ordered by id and name.
std::vector<std::string> DumpQueue(const std::string& databasePath);

}  // namespace Zembrix::Kzp::Test
