#pragma once
#include <optional>
#include <set>
#include <string>

#include "update/Component.h"
#include "update/UpdateRequest.h"

namespace Zembrix::Kzp::RemInst {

// The update-request queue, the component states and the dynamically
// installed components. Every request handed out carries the requester agent.
class UpdateStateManagerInterface {
public:
    virtual ~UpdateStateManagerInterface() = default;

    // Stored states, with installing/uninstalling for components that have a
    // queued action.
    virtual Components GetComponents() const = 0;
    // Replaces the stored components; only installed and not_installed are
    // accepted (std::logic_error otherwise, nothing changed).
    virtual void SetComponents(const Components& components) = 0;
    virtual void CompleteUpdateRequestInProgress() = 0;
    virtual std::optional<UpdateRequest> GetUpdateRequestInProgress() const = 0;
    virtual UpdateRequestEnqueueResult EnqueueUpdateRequest(const UpdateRequest& request) {
        return EnqueueUpdateRequest(request, UpdateRequestEnqueueRules{});
    }
    virtual UpdateRequestEnqueueResult EnqueueUpdateRequest(const UpdateRequest& request,
                                                            const UpdateRequestEnqueueRules& rules) = 0;
    // Never waits: empty when a request is in progress or the queue is busy.
    virtual std::optional<UpdateRequest> DequeueUpdateRequest() = 0;
    virtual std::optional<UpdateRequest> PeekUpdateRequest() const = 0;
    virtual bool UpdateDynamicallyInstalledComponents(const UpdateRequest& request) = 0;
    virtual std::set<std::string> GetDynamicallyInstalledComponents() const = 0;
};

}  // namespace Zembrix::Kzp::RemInst
