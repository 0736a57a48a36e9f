/*
 * Builds and combines update requests made of a type, a requester and two name sets, one of names
 * to install and one of names to uninstall, and prints requests and enqueue values for logging.
 * Intersects, Union and RemoveIntersection treat the two sets separately and never compare an
 * install name against an uninstall name.
 */
#include "update/UpdateRequest.h"

#include "update/StringConversions.h"

namespace Zembrix::Kzp::RemInst {

// A full update requested by the agent; both name sets are left as default-constructed.
UpdateRequest FullUpdateRequest() {
    UpdateRequest request;
    request.type = UpdateRequest::Type::full_update;
    request.requester = UpdateRequest::Requester::agent;
    return request;
}

namespace {

// True as soon as any member of names is in in; an empty names gives false.
bool AnyIn(const std::set<std::string>& names, const std::set<std::string>& in) {
    for (const std::string& name : names) {
        if (in.count(name) != 0) {
            return true;
        }
    }
    return false;
}

// Each name is followed by ", ", so a set of a and b prints as [a, b, ] and an empty set as [].
void PrintNames(std::ostream& os, const std::set<std::string>& names) {
    os << "[";
    for (const std::string& name : names) {
        os << name << ", ";
    }
    os << "]";
}

}  // namespace

// Overlap is checked set by set: a name to install in one request and to uninstall in the other
// does not count.
bool UpdateRequest::Intersects(const UpdateRequest& other) const {
    return AnyIn(other.ToInstall, ToInstall) || AnyIn(other.ToUninstall, ToUninstall);
}

// std::set::merge moves into this request only the names it lacks; the rest stay in the by-value
// copy, which is then discarded.
void UpdateRequest::Union(UpdateRequest other) {
    ToInstall.merge(other.ToInstall);
    ToUninstall.merge(other.ToUninstall);
}

// Names of other that are absent here are ignored.
void UpdateRequest::RemoveIntersection(const UpdateRequest& other) {
    for (const std::string& name : other.ToInstall) {
        ToInstall.erase(name);
    }
    for (const std::string& name : other.ToUninstall) {
        ToUninstall.erase(name);
    }
}

std::ostream& operator<<(std::ostream& os, UpdateRequest::Type type) { return os << ToString(type); }

std::ostream& operator<<(std::ostream& os, UpdateRequestEnqueueResult result) { return os << ToString(result); }

// The requester is not printed.
std::ostream& operator<<(std::ostream& os, const UpdateRequest& request) {
    os << "{Type: " << ToString(request.type) << ", ToInstall: ";
    PrintNames(os, request.ToInstall);
    os << ", ToUninstall: ";
    PrintNames(os, request.ToUninstall);
    return os << "}";
}

// Prints the flag as 1 or 0, for example {  EnqueueOnlyIfQueueIsEmpty:1 }.
std::ostream& operator<<(std::ostream& os, const UpdateRequestEnqueueRules& rules) {
    return os << "{ "
              << " EnqueueOnlyIfQueueIsEmpty:" << (rules.EnqueueOnlyIfQueueIsEmpty ? 1 : 0) << " }";
}

}  // namespace Zembrix::Kzp::RemInst
