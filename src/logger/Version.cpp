/*
 * Gives the agent's version as a fixed string.
 */
#include "logger/Version.h"

namespace Zembrix::Kzp {

std::string GetVersion() { return "0.0.1.3509"; }

}  // namespace Zembrix::Kzp
