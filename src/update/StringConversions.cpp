/*
 * Two-way tables between the update-request enums and their text names, with thin wrappers.
 * ToString looks up through Left and the FromString functions look up through Right.
 */
#include "update/StringConversions.h"

namespace Zembrix::Kzp::RemInst {

const Utils::Bimap<UpdateRequest::Type, std::string> UPDATE_REQUEST_TYPE_TO_STRING{
    {UpdateRequest::Type::components_update, "components_update"},
    {UpdateRequest::Type::full_update, "full_update"},
};

const Utils::Bimap<UpdateRequest::Requester, std::string> UPDATE_REQUEST_REQUESTER_TO_STRING{
    {UpdateRequest::Requester::agent, "agent"},
    {UpdateRequest::Requester::user, "user"},
};

// Names must match exactly; for example "Accepted" or "accepted " is not found and the lookup
// throws, as the header states.
const Utils::Bimap<UpdateRequestEnqueueResult, std::string> UPDATE_REQUEST_ENQUEUE_RESULT_TO_STRING{
    {UpdateRequestEnqueueResult::accepted, "accepted"},
    {UpdateRequestEnqueueResult::accepted_copy, "accepted_copy"},
    {UpdateRequestEnqueueResult::up_to_date, "up_to_date"},
    {UpdateRequestEnqueueResult::full_update_conflict, "full_update_conflict"},
    {UpdateRequestEnqueueResult::not_allowed, "not_allowed"},
};

// Each call returns a new std::string built from the table entry.
std::string ToString(UpdateRequest::Type type) { return UPDATE_REQUEST_TYPE_TO_STRING.Left(type); }

std::string ToString(UpdateRequest::Requester requester) { return UPDATE_REQUEST_REQUESTER_TO_STRING.Left(requester); }

std::string ToString(UpdateRequestEnqueueResult result) { return UPDATE_REQUEST_ENQUEUE_RESULT_TO_STRING.Left(result); }

UpdateRequest::Type UpdateRequestTypeFromString(const std::string& name) {
    return UPDATE_REQUEST_TYPE_TO_STRING.Right(name);
}

UpdateRequestEnqueueResult UpdateRequestEnqueueResultFromString(const std::string& name) {
    return UPDATE_REQUEST_ENQUEUE_RESULT_TO_STRING.Right(name);
}

}  // namespace Zembrix::Kzp::RemInst
