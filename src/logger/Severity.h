#pragma once
#include <cstdint>

namespace Zembrix::Kzp {

// Same values and order as the logging library's trivial severity levels,
// so a level converts to it by value.
enum SeverityLevel : int {
    trace = 0,
    debug = 1,
    info = 2,
    warning = 3,
    error = 4,
    fatal = 5,
};

// "trace" .. "fatal"; nullptr for a value outside 0..5.
const char* SeverityName(int level) noexcept;

}  // namespace Zembrix::Kzp
