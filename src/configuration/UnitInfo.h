#pragma once
#include <string>
#include <utility>

namespace Zembrix::Kzp {

// The unit this process runs as: "ynx-agent" unless start-up chose
// "update-controller". Start-up sets it once, before any other component
// reads it and before other threads exist, so it carries no lock.
class UnitInfo {
public:
    static UnitInfo& GetInstance();

    const std::string& GetUnitName() const noexcept { return unitName_; }
    void SetUnitName(std::string unitName) { unitName_ = std::move(unitName); }

    UnitInfo(const UnitInfo&) = delete;
    UnitInfo& operator=(const UnitInfo&) = delete;

private:
    UnitInfo() = default;

    std::string unitName_{"ynx-agent"};
};

}  // namespace Zembrix::Kzp
