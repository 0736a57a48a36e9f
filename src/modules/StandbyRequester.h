#pragma once
#include <atomic>

namespace Zembrix::Kzp {

// Mix-in of a module that may ask for the agent to go into stand-by.
class StandbyRequester {
public:
    virtual void SetRequestStandby(bool request);
    virtual bool IsStandbyRequested();

protected:
    ~StandbyRequester() = default;

    std::atomic<bool> requestStandby{false};
};

}  // namespace Zembrix::Kzp
