#pragma once
#include <string>

namespace Zembrix::Kzp::Test {

// Writes YAML text to a private temporary file and loads it as the unit's
// configuration (Configuration::Get().SetConfigFilePath). The file is removed
// when the object goes away; the loaded document stays in force.
class ConfigText {
public:
    explicit ConfigText(const std::string& yaml);
    ConfigText(const ConfigText&) = delete;
    ConfigText& operator=(const ConfigText&) = delete;
    ~ConfigText();

    const std::string& Path() const { return path_; }

private:
    std::string dir_;
    std::string path_;
};

}  // namespace Zembrix::Kzp::Test
