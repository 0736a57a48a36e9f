/*
 * Gives error codes fixed English text and turns HTTP answers and internal failures into
 * ServiceException::Exception. The code follows from the status, and the message joins the reason
 * phrase with the body.
 */
#include "tasks/ServiceException.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace Zembrix::Kzp {

// Codes outside the enum, such as 42, yield "Unknown error code".
std::string ServiceException::ServiceErrCodeToString(int code) {
    switch (code) {
        case Ok: return "OK";
        case ServiceUnavailable: return "Service is not available";
        case NotAuthorized: return "Not authorized";
        case InvalidArgument: return "Invalid argument";
        case ServiceError: return "Service error";
        case InternalError: return "Internal error";
        case UnresolvedHostname: return "Unresolved hostname";
        case TlsHandshakeError: return "TLS handshake error";
        case ProxyConnectionError: return "Proxy connection error";
        case ResourceConflict: return "Resource conflict";
        default: return "Unknown error code";
    }
}

namespace Tmgr {

ServiceException::Exception MakeServiceException(const Net::StringResponse& response) {
    std::string reason(response.reason());
    // Answers without a reason phrase get Beast's standard phrase. For example, a 404 with body
    // "x" gives "Not Found:\nx" with InternalError.
    if (reason.empty()) {
        reason = std::string(boost::beast::http::obsolete_reason(response.result()));
    }
    const unsigned status = response.result_int();
    switch (status) {
        case 401: return {reason + ":\n" + response.body(), ServiceException::NotAuthorized};
        case 400: return {reason + ":\n" + response.body(), ServiceException::InvalidArgument};
        case 500: return {reason + ":\n" + response.body(), ServiceException::ServiceError};
        // Unavailability drops the body and keeps only the reason phrase.
        case 503:
        case 504: return {reason, ServiceException::ServiceUnavailable};
        default: return {reason + ":\n" + response.body(), ServiceException::InternalError};
    }
}

// Appends a newline to the message, so the text of a std::runtime_error wrapped by the caller ends
// with "\n".
ServiceException::Exception MakeServiceException(ServiceException::ErrCode code, const std::string& message) {
    return {message + "\n", code};
}

}  // namespace Tmgr
}  // namespace Zembrix::Kzp
