#pragma once
#include <string>

namespace Zembrix::Kzp::RemInst {

// The installer's directory: "Quindle2" under the installation root.
extern const std::string g_updateFilesLocation;

// The installer's data file, which holds its start status and its last result.
extern const char* const kInstallerDataFileName;

}  // namespace Zembrix::Kzp::RemInst
