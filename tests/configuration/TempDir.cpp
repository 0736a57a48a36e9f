/*
 * Provides test helpers that give each test its own temporary files. `TempDir` creates a uniquely
 * named directory under the system temporary directory and removes it with its contents on
 * destruction. `WriteFile` puts text into it, and `LoadConfiguration` writes a YAML text to a file
 * there and points the process-wide `Configuration` at it.
 */
#include "TempDir.h"

#include <fstream>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

#include "configuration/Configuration.h"

namespace Zembrix::Kzp::Test {

TempDir::TempDir()
    : path_(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("ynx-config-%%%%-%%%%-%%%%")) {
    boost::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    boost::system::error_code ignored;
    boost::filesystem::remove_all(path_, ignored);
}

std::string TempDir::WriteFile(const std::string& name, const std::string& text) const {
    const auto file = path_ / name;
    std::ofstream out(file.string(), std::ios::binary);
    out << text;
    if (!out) {
        throw std::runtime_error("cannot write " + file.string());
    }
    return file.string();
}

void LoadConfiguration(const std::string& yaml) {
    // The file is deleted when `dir` goes out of scope at the end of this function, so
    // `SetConfigFilePath` must have taken the content by then.
    TempDir dir;
    Configuration::Get().SetConfigFilePath(dir.WriteFile("ynx-agent.yaml", yaml));
}

}  // namespace Zembrix::Kzp::Test
