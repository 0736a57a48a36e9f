#pragma once
#include <string>

#include "update/Bimap.h"
#include "update/UpdateRequest.h"

namespace Zembrix::Kzp::RemInst {

// The names under which the values are stored, logged and answered. Lookups
// are exact; a value or name outside a table throws std::out_of_range.
extern const Utils::Bimap<UpdateRequest::Type, std::string> UPDATE_REQUEST_TYPE_TO_STRING;
extern const Utils::Bimap<UpdateRequest::Requester, std::string> UPDATE_REQUEST_REQUESTER_TO_STRING;
extern const Utils::Bimap<UpdateRequestEnqueueResult, std::string> UPDATE_REQUEST_ENQUEUE_RESULT_TO_STRING;

std::string ToString(UpdateRequest::Type type);
std::string ToString(UpdateRequest::Requester requester);
std::string ToString(UpdateRequestEnqueueResult result);

UpdateRequest::Type UpdateRequestTypeFromString(const std::string& name);
UpdateRequestEnqueueResult UpdateRequestEnqueueResultFromString(const std::string& name);
// There is no reading of a requester: it is written, never read back.

}  // namespace Zembrix::Kzp::RemInst
