#pragma once
#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "agentcore/TulvonProxyInterface.h"

namespace Zembrix::Kzp {

using TulvonUnitState = TulvonProxyInterface::Unit::State;

// The agent core's names of its units' states.
inline constexpr std::array<std::pair<TulvonUnitState, const char*>, 7> TULVON_UNIT_STATE_TO_STRING{{
    {TulvonUnitState::stopped, "stopped"},
    {TulvonUnitState::running, "running"},
    {TulvonUnitState::ready, "ready"},
    {TulvonUnitState::stopping, "stopping"},
    {TulvonUnitState::starting, "starting"},
    {TulvonUnitState::failed, "failed"},
    {TulvonUnitState::unknown, "unknown"},
}};

// Throws std::runtime_error "Unexpected unit state: <value>" for a value
// outside the table.
std::string ToString(TulvonUnitState state);
// Empty for a name outside the table.
std::optional<TulvonUnitState> UnitStateFromString(const std::string& name);

std::ostream& operator<<(std::ostream& out, TulvonUnitState state);

}  // namespace Zembrix::Kzp
