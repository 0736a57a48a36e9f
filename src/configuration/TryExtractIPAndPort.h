#pragma once
#include <cstdint>
#include <string>

namespace Zembrix::Kzp {

// Splits "<host>:<port>" at its last colon. The port must be decimal digits
// with a value of at most 65535; the host is kept as written (an IPv6
// literal keeps its brackets). On success sets `port`, then `host`, and
// returns true; otherwise changes neither and returns false.
bool TryExtractIPAndPort(const std::string& text, std::string& host, std::uint16_t& port);

}  // namespace Zembrix::Kzp
