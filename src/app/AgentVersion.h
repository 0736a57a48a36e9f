#pragma once
#include <cstdint>
#include <string>

namespace Zembrix::Kzp {

// A four-part version number (major.minor.patch.build). Every setter reports
// bad input with an error line on "AgentVersion" and a false result; a failed
// setter may leave the numbers partly updated.
class AgentVersion {
public:
    explicit AgentVersion(bool ignorePatch) : ignorePatch(ignorePatch) {}

    std::string ToString() const;
    // "1.2.3.4"
    bool SetVersion(const std::string& version);
    // {"release_id": "1.2.3", "build": 4}
    bool SetVersionFromJson(const std::string& json);
    // KEY=VALUE lines with MAJOR_VERSION, MINOR_VERSION, PATCH_VERSION, BUILD_NUMBER.
    bool SetVersionFromFile(const std::string& path);

    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::uint64_t build = 0;
    bool ignorePatch;
};

}  // namespace Zembrix::Kzp
