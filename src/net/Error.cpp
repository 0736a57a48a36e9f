/*
 * Builds the network exceptions: Error keeps an error code or a plain text together with a failure
 * kind, its message taken from the code's message or from the text. HTTPError is made from a
 * string response and keeps its status, reason, body and header fields; its Code reports the HTTP
 * status instead of an error code's value.
 */
#include "net/Error.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace Zembrix::Kzp::Net {

namespace http = boost::beast::http;

Error::Error(const boost::system::error_code& code, Type type)
    : std::runtime_error(code.message()), code_(code), type_(type) {}

// No code is stored, so Code returns the default code's value, 0.
Error::Error(const std::string& text, Type type) : std::runtime_error(text), type_(type) {}

Error::~Error() = default;

int Error::Code() const { return code_.value(); }

ResolveError::~ResolveError() = default;
ConnectError::~ConnectError() = default;
ProxyServerConnectError::~ProxyServerConnectError() = default;
ProxyEndpointConnectError::~ProxyEndpointConnectError() = default;
HandshakeError::~HandshakeError() = default;
InternalTimeout::~InternalTimeout() = default;

namespace {

std::string ReasonOf(const StringResponse& response) {
    const auto reason = response.reason();
    if (!reason.empty()) {
        return std::string(reason);
    }
    // An empty reason phrase falls back to the standard one for the status, e.g. 404 gives Not
    // Found.
    return std::string(http::obsolete_reason(static_cast<http::status>(response.result_int())));
}

}  // namespace

HTTPError::HTTPError(const StringResponse& response)
    : Error(ReasonOf(response), Error::HTTPError), status(response.result_int()), body(response.body()) {
    for (const auto& field : response) {
        // A repeated field name keeps only its last value.
        headers[std::string(field.name_string())] = std::string(field.value());
    }
}

HTTPError::~HTTPError() = default;

int HTTPError::Code() const { return static_cast<int>(status); }

}  // namespace Zembrix::Kzp::Net
