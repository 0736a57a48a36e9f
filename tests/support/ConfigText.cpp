#include "ConfigText.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <boost/filesystem.hpp>

#include "configuration/Configuration.h"

namespace Zembrix::Kzp::Test {

ConfigText::ConfigText(const std::string& yaml) {
    const auto dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("ynx-config-%%%%-%%%%");
    boost::filesystem::create_directories(dir);
    dir_ = dir.string();
    path_ = (dir / "unit.yaml").string();
    {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << yaml;
        if (!out) {
            throw std::runtime_error("cannot write test configuration " + path_);
        }
    }
    Configuration::Get().SetConfigFilePath(path_);
}

ConfigText::~ConfigText() {
    boost::system::error_code ignored;
    boost::filesystem::remove_all(dir_, ignored);
    // The configuration is process-wide: loading the file that is now gone
    // leaves no document, so the next test of the process does not read this
    // one's settings.
    Configuration::Get().SetConfigFilePath(path_);
}

}  // namespace Zembrix::Kzp::Test
