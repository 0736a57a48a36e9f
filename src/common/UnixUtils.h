#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace Zembrix::Kzp {

// Facts about the host, gathered once per process and only read afterwards.
struct OSInfo {
    std::string name;
    std::string version;
    std::string codename;
    std::string architecture;

    // The process-wide record; the first call gathers the facts.
    static const OSInfo& Instance();

    // Fills the fields from the distribution tool, falling back to the kernel's
    // own names. Only Instance() calls it in production.
    void Init();

    // "<name> <version> (<codename>)"
    std::string GetVersion() const;
};

namespace Utils {
// Milliseconds since boot, including time the machine spent suspended; 0 when
// the clock cannot be read.
std::int64_t GetSystemUpTime();
}  // namespace Utils

// Login name of the real user id; "Unknown" when the user database has none.
std::string GetProcUserName();

// Host name as gethostname(2) reports it; a failure raises boost::system::system_error.
std::string GetComputerDnsName();

// Process id of the first process whose full command line matches the pgrep
// pattern `name`; 0 when none matches or the lookup fails.
int FetchPidByName(const std::string& name);

// Always throws std::logic_error("Not implemented").
std::vector<int> FetchAllPidsByName(const std::string& name);

void AllowSystemSleep();
void DenySystemSleep();

bool IsInternetAvailablePlatformSpecific();

}  // namespace Zembrix::Kzp
