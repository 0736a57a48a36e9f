#pragma once
#include <string>

namespace Zembrix::Kzp {

// Why the agent is running again, and time stamps of named events that
// survive restarts of the agent.
class RebootDetectorInterface {
public:
    virtual ~RebootDetectorInterface() = default;

    // 0 when the machine has booted since the agent's previous start (or, with
    // no readable previous start, has been up only briefly); 1 otherwise.
    virtual int GetRestartReason() const = 0;
    // Whether the time-stamp file was missing when the agent started.
    virtual bool IsFirstLaunch() const = 0;
    // Whether the machine booted after the event's stored time stamp; false
    // when the event has no readable stamp.
    virtual bool CheckRebootSinceEvent(const std::string& event) = 0;
    // Stores the current time as the event's stamp.
    virtual void NewEvent(const std::string& event) = 0;
    // Whether the event has a positive stored stamp.
    virtual bool CheckIfEventExists(const std::string& event) = 0;
};

}  // namespace Zembrix::Kzp
