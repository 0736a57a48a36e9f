#pragma once
#include <string>

namespace Zembrix::Kzp {

// The agent's version as printed by --version and written into log headers.
std::string GetVersion();

}  // namespace Zembrix::Kzp
