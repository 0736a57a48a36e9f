#pragma once
#include <atomic>

namespace Zembrix::Kzp {

// Mix-in of a module that can be put into stand-by. The flag is touched by
// REST handlers and by the module's own threads, hence atomic.
class PausableComponent {
public:
    virtual void SetStandBy(bool standby);
    // Whether the module is actually in stand-by; each module decides.
    virtual bool InStandby() = 0;

protected:
    ~PausableComponent() = default;

    std::atomic<bool> standby{false};
};

}  // namespace Zembrix::Kzp
