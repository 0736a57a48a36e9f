#pragma once
#include <cstdint>
#include <ostream>
#include <set>
#include <string>

namespace Zembrix::Kzp::RemInst {

// A request to change the product. A full update ignores its two sets; a
// components update means something only with at least one name in them. A
// name may stand in both sets (after a union); the queue resolves that.
struct UpdateRequest {
    enum class Type : std::int32_t {
        components_update = 0,
        full_update = 1,
    };
    enum class Requester : std::int32_t {
        agent = 0,
        user = 1,
    };

    Type type = Type::components_update;
    std::set<std::string> ToInstall;
    std::set<std::string> ToUninstall;
    Requester requester = Requester::agent;

    // Each name counts only against the set of the same action.
    bool Intersects(const UpdateRequest& other) const;
    void Union(UpdateRequest other);
    void RemoveIntersection(const UpdateRequest& other);
};

// A full update asked for by the agent itself.
UpdateRequest FullUpdateRequest();

struct UpdateRequestEnqueueRules {
    bool EnqueueOnlyIfQueueIsEmpty = false;
};

enum class UpdateRequestEnqueueResult : std::int32_t {
    accepted = 0,
    accepted_copy = 1,
    up_to_date = 2,
    full_update_conflict = 3,
    not_allowed = 4,
};

std::ostream& operator<<(std::ostream& os, UpdateRequest::Type type);
std::ostream& operator<<(std::ostream& os, UpdateRequestEnqueueResult result);
// The requester is not part of the text.
std::ostream& operator<<(std::ostream& os, const UpdateRequest& request);
std::ostream& operator<<(std::ostream& os, const UpdateRequestEnqueueRules& rules);

}  // namespace Zembrix::Kzp::RemInst
