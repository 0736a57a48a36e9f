/*
 * Converts unit states to and from the agent core's names by a linear scan of the seven-entry
 * table; a value or name missing from the table gives an exception one way and an empty result the
 * other.
 */
#include "agentcore/UnitState.h"

#include <cstdint>
#include <stdexcept>

namespace Zembrix::Kzp {

std::string ToString(TulvonUnitState state) {
    for (const auto& [value, name] : TULVON_UNIT_STATE_TO_STRING) {
        if (value == state) {
            return name;
        }
    }
    throw std::runtime_error("Unexpected unit state: " + std::to_string(static_cast<std::uint32_t>(state)));
}

std::optional<TulvonUnitState> UnitStateFromString(const std::string& name) {
    for (const auto& [value, text] : TULVON_UNIT_STATE_TO_STRING) {
        // Exact, case-sensitive match: "Ready" gives an empty result.
        if (name == text) {
            return value;
        }
    }
    return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, TulvonUnitState state) { return out << ToString(state); }

}  // namespace Zembrix::Kzp
