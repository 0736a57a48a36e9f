/*
 * Provides the single process-wide UnitInfo, built on first use.
 */
#include "configuration/UnitInfo.h"

namespace Zembrix::Kzp {

UnitInfo& UnitInfo::GetInstance() {
    static UnitInfo instance;
    return instance;
}

}  // namespace Zembrix::Kzp
