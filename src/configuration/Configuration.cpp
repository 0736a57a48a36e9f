#include "configuration/Configuration.h"

#include <fstream>

#include "configuration/Layout.h"
#include "configuration/UnitInfo.h"

namespace Zembrix::Kzp {

Configuration& Configuration::Get() {
    static Configuration instance;
    return instance;
}

Configuration::Configuration() {
    SetDefaultFolderToConfigFile();
}

void Configuration::SetDefaultFolderToConfigFile() {
    SetFolderToConfigFile(Layout::ConfigFiles());
}

void Configuration::SetFolderToConfigFile(const std::string& folder) {
    SetConfigFilePath(folder + "/" + UnitInfo::GetInstance().GetUnitName() + ".yaml");
}

void Configuration::SetConfigFilePath(const std::string& path) {
    // A file that cannot be opened, read or parsed leaves the document
    // absent, so every reader falls back to its defaults exactly as for a
    // missing file; start-up must not fail on it, and nothing is logged.
    document_.reset();
    std::ifstream input(path, std::ios::binary);
    if (!input) {
        return;
    }
    // Read through the stream rather than letting the parser pull from the
    // file: a read error (a directory, an I/O failure) then ends as the
    // stream's bad state instead of an exception out of the parser, which
    // leaks the parser's buffer.
    std::string text;
    char chunk[16384];
    while (input.read(chunk, sizeof chunk) || input.gcount() > 0) {
        text.append(chunk, static_cast<std::size_t>(input.gcount()));
    }
    if (input.bad()) {
        return;
    }
    try {
        document_ = std::make_unique<YAML::Node>(YAML::Load(text));
    } catch (const YAML::Exception&) {
        document_.reset();
    }
}

void Configuration::ThrowNotLoaded() {
    throw std::runtime_error("Failed to get setting because yaml configuration is not properly loaded");
}

void Configuration::ThrowYamlFailure(const YAML::Exception& e) {
    throw std::runtime_error(std::string("Failed to get setting. Possible reason: ") + e.what());
}

}  // namespace Zembrix::Kzp
