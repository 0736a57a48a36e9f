#pragma once

namespace Zembrix::Kzp {

// Looked up by the task manager; no module of this agent offers it, so the
// lookup fails and the task manager decides whether it can do without.
class PolicyManagerInterface {
public:
    virtual ~PolicyManagerInterface() = default;
};

}  // namespace Zembrix::Kzp
