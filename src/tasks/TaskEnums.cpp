/*
 * Converts the state, priority and error code enums to and from their wire names. Each conversion
 * uses a table indexed by enum value and ended by a null entry.
 */
#include "tasks/TaskEnums.h"

#include <cstring>

namespace Zembrix::Kzp::Tmgr {
namespace {

constexpr const char* kStateNames[] = {"none", "enqueued", "assigned", "started", "paused", "completed", nullptr};
constexpr const char* kPriorityNames[] = {"none",   "low",          "below_normal", "normal",
                                          "above_normal", "high", nullptr};
constexpr const char* kErrorCodeNames[] = {"ok", "error", "warning", "cancelled", "abandoned", "timedout", nullptr};

// Scans the table linearly until its null sentinel, and the index of the match is the enum value.
// For example, "started" gives 3, while "Started" gives 255.
std::uint8_t Lookup(const char* const* table, const char* name) {
    if (name == nullptr) {
        return kUnknownEnumValue;
    }
    for (std::uint8_t i = 0; table[i] != nullptr; ++i) {
        if (std::strcmp(table[i], name) == 0) {
            return i;
        }
    }
    return kUnknownEnumValue;
}

const char* NameOr(const char* const* table, std::uint8_t value, std::uint8_t fallback) {
    // The bound 6 is the number of names before each table's null entry. For example, Priority 255
    // yields table[0], "none", and ErrorCode 7 yields table[1], "error".
    return value < 6 ? table[value] : table[fallback];
}

}  // namespace

const char* const* EnumNamesState() { return kStateNames; }
const char* const* EnumNamesPriority() { return kPriorityNames; }
const char* const* EnumNamesErrorCode() { return kErrorCodeNames; }

State StateFromName(const char* name) { return static_cast<State>(Lookup(kStateNames, name)); }
Priority PriorityFromName(const char* name) { return static_cast<Priority>(Lookup(kPriorityNames, name)); }
ErrorCode ErrorCodeFromName(const char* name) { return static_cast<ErrorCode>(Lookup(kErrorCodeNames, name)); }

const char* WireName(State value) { return NameOr(kStateNames, static_cast<std::uint8_t>(value), 0); }
const char* WireName(Priority value) { return NameOr(kPriorityNames, static_cast<std::uint8_t>(value), 0); }
const char* WireName(ErrorCode value) { return NameOr(kErrorCodeNames, static_cast<std::uint8_t>(value), 1); }

}  // namespace Zembrix::Kzp::Tmgr
