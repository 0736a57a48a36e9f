#pragma once
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

namespace Zembrix::Kzp::Test {

// A fresh directory under the system's temporary directory that is the
// process's working directory while the object lives; then the previous one
// is restored and the directory removed with its contents. The agent-core
// link keeps its resource cache in the working directory.
class ScratchWorkingDirectory {
public:
    explicit ScratchWorkingDirectory(const std::string& prefix = "ynx-test")
        : previous_(boost::filesystem::current_path()),
          path_(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path(prefix + "-%%%%-%%%%")) {
        boost::filesystem::create_directories(path_);
        boost::filesystem::current_path(path_);
    }
    ~ScratchWorkingDirectory() {
        boost::system::error_code ignored;
        boost::filesystem::current_path(previous_, ignored);
        boost::filesystem::remove_all(path_, ignored);
    }
    ScratchWorkingDirectory(const ScratchWorkingDirectory&) = delete;
    ScratchWorkingDirectory& operator=(const ScratchWorkingDirectory&) = delete;

    const boost::filesystem::path& Path() const { return path_; }

private:
    boost::filesystem::path previous_;
    boost::filesystem::path path_;
};

}  // namespace Zembrix::Kzp::Test
