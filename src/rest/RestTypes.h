#pragma once
#include <functional>
#include <map>
#include <string>

#include "agentcore/Roles.h"

namespace Zembrix::Kzp {

// Orders keys by their upper-case form, so that names differing only in
// letter case are one key (header names, query names, route parameters).
struct ci_lexi_comparator {
    bool operator()(const std::string& left, const std::string& right) const;
};

namespace Rest {

// The wire values are part of the contract: route keys sort by them.
enum class RestOperation : int {
    POST = 0,
    GET = 1,
    PUT = 2,
    DELETE = 3,
};

// An HTTP status, sent as its number. Numbers without a member (503, ...)
// travel as static_cast<ResponseCode>(number).
enum class ResponseCode : int {
    OK = 200,
    NOT_MODIFIED = 304,
    BAD_REQUEST = 400,
    UNAUTHORIZED = 401,
    FORBIDDEN = 403,
    NOT_FOUND = 404,
    INTERNAL_SERVER_ERROR = 500,
    NOT_IMPLEMENTED = 501,
};

using ParameterMap = std::map<std::string, std::string, ci_lexi_comparator>;

// What a route handler receives.
struct RestRequest {
    // Values of the "{name}" segments of the route's template.
    ParameterMap uriParameters;
    // Name/value pairs of the query string, not percent-decoded.
    ParameterMap queryParameters;
    // Every header field; of repeated names the last one wins.
    ParameterMap headers;
    std::string body;
};

// What a route handler returns; the body is sent as "text/plain".
struct RestResponse {
    ResponseCode code = ResponseCode::OK;
    std::string body;
};

using HandlerFunc = std::function<RestResponse(RestRequest)>;
using AuthorizeCallback = std::function<bool(const Role::RoleInfo&)>;

// "POST", "GET", "PUT" or "DELETE"; std::runtime_error "Unrecognized rest
// operation" for any other value.
std::string OperationName(RestOperation operation);

// " 'key' = 'value'" for every entry in key order; empty for an empty map.
std::string RestHandlerParametersToStr(const ParameterMap& parameters);

}  // namespace Rest
}  // namespace Zembrix::Kzp
