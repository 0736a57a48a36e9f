#pragma once
#include <string>

#include <boost/filesystem/path.hpp>

namespace Zembrix::Kzp::Test {

// A fresh directory under the system's temporary directory, removed with
// everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const boost::filesystem::path& Path() const { return path_; }

    // Writes `text` to `name` inside the directory and returns its path.
    std::string WriteFile(const std::string& name, const std::string& text) const;

private:
    boost::filesystem::path path_;
};

// Loads `yaml` as the process-wide configuration document through a file.
void LoadConfiguration(const std::string& yaml);

}  // namespace Zembrix::Kzp::Test
