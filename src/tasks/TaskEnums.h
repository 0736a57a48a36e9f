#pragma once
#include <cstdint>
#include <ostream>
#include <string>

namespace Zembrix::Kzp::Tmgr {

using Id = std::int64_t;

// The service's enumerations travel as lower-case names. 255 stands for a
// name that is not in the table; it has no name of its own.
enum class State : std::uint8_t { none = 0, enqueued = 1, assigned = 2, started = 3, paused = 4, completed = 5 };
enum class Priority : std::uint8_t { none = 0, low = 1, below_normal = 2, normal = 3, above_normal = 4, high = 5 };
enum class ErrorCode : std::uint8_t { ok = 0, error = 1, warning = 2, cancelled = 3, abandoned = 4, timedout = 5 };

inline constexpr std::uint8_t kUnknownEnumValue = 255;

// Six names in value order, then a null entry.
const char* const* EnumNamesState();
const char* const* EnumNamesPriority();
const char* const* EnumNamesErrorCode();

// Exact, case-sensitive lookup; a null or unknown name gives 255.
State StateFromName(const char* name);
Priority PriorityFromName(const char* name);
ErrorCode ErrorCodeFromName(const char* name);

// Names as the writers put them on the wire: a value of 6 or more becomes
// "none" for states and priorities and "error" for error codes.
const char* WireName(State value);
const char* WireName(Priority value);
const char* WireName(ErrorCode value);

}  // namespace Zembrix::Kzp::Tmgr
