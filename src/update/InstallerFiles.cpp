/*
 * Defines the installer's directory, built at static initialization from the installation root,
 * and its data file name.
 */
#include "update/InstallerFiles.h"

#include <boost/filesystem/path.hpp>

#include "configuration/Layout.h"

namespace Zembrix::Kzp::RemInst {

const std::string g_updateFilesLocation = (boost::filesystem::path(Layout::ZembrixHome()) / "Quindle2").string();

const char* const kInstallerDataFileName = "quindle2.dat";

}  // namespace Zembrix::Kzp::RemInst
