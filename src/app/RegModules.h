#pragma once

namespace Zembrix::Kzp {

// Registers the agent's modules, in their fixed order, in the process-wide
// registry. The first failure propagates: earlier rows stay registered.
void RegModules();

}  // namespace Zembrix::Kzp
