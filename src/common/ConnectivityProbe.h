#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace Zembrix::Kzp {

// Where and how long the connectivity probe looks. The defaults are ten public
// DNS resolvers on port 443 and a ten-second limit.
struct ConnectivityProbeOptions {
    static std::vector<std::string> DefaultCandidates();

    std::vector<std::string> candidates = DefaultCandidates();  // IP address literals
    std::uint16_t port = 443;
    std::chrono::steady_clock::duration timeLimit = std::chrono::seconds(10);
    std::size_t addressesPerProbe = 3;
};

// Whether a TCP connection to one of three randomly chosen candidates can be
// established within the time limit. Blocks the calling thread up to the limit.
bool IsInternetAvailable();
bool IsInternetAvailable(const ConnectivityProbeOptions& options);

// Whether `host` resolves and one of its addresses accepts a TCP connection,
// which is closed again at once; nothing is sent. No time limit of its own.
bool CanConnectTcp(const std::string& host, std::uint16_t port);

}  // namespace Zembrix::Kzp
