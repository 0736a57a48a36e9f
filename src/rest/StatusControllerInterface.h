#pragma once

namespace Zembrix::Kzp {

// Lets the agent report that every module has started.
class StatusControllerInterface {
public:
    virtual void SetIsInitialized(bool initialized) = 0;

protected:
    ~StatusControllerInterface() = default;
};

}  // namespace Zembrix::Kzp
