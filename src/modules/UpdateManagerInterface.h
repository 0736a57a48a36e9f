#pragma once

namespace Zembrix::Kzp {

// Looked up by the registration hooks, which go on without it; no module of
// this agent offers it.
class UpdateManagerInterface {
public:
    virtual ~UpdateManagerInterface() = default;
};

}  // namespace Zembrix::Kzp
