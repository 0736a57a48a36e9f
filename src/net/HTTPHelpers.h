#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "net/HttpFwd.h"

namespace boost::beast::http {
enum class verb;
}

namespace Zembrix::Kzp::Net {

// One-off plain-TCP helpers without deadline, proxy, TLS, retry or logging.

// A JSON request for `host` with an optional bearer token. Throws
// std::invalid_argument for the unknown verb, a TRACE with a body, and a
// host or token holding CR, LF or NUL.
std::unique_ptr<StringRequest> MakeRequest(boost::beast::http::verb verb, const std::string& host,
                                           const std::string& target, std::string body, std::string token);

// Whether a TCP connection to host:port can be opened; nothing is sent.
bool CheckConnection(const std::string& host, std::uint16_t port);

// One blocking exchange with a numeric address; throws
// boost::system::system_error for every failure of the exchange, and
// std::invalid_argument before connecting when the request's method, target
// or a field holds CR, LF or NUL.
StringResponse SendSync(const StringRequest& request, const std::string& host, std::uint16_t port);
StringResponse SendSync(boost::beast::http::verb verb, const std::string& host, std::uint16_t port,
                        const std::string& target, std::string token, std::string body);

}  // namespace Zembrix::Kzp::Net
