#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace Zembrix::Kzp {

namespace Utils {
// Unsigned 16-bit conversion with the standard library's stoul rules; a value
// above 65535 is refused with std::out_of_range.
template <typename String>
std::uint16_t Stou16(const String& text, std::size_t* consumed = nullptr, int base = 10);
extern template std::uint16_t Stou16<std::string>(const std::string&, std::size_t*, int);
}  // namespace Utils

namespace Net {

enum class Protocol : std::uint32_t { Http = 0, Https = 1 };

// "http" or "https", exactly; anything else throws std::invalid_argument.
Protocol ParseProtocolString(const std::string& text);

// Where a client session connects and whether it speaks TLS.
struct HTTPServerLocation {
    HTTPServerLocation() = default;
    // Throws std::invalid_argument "could not parse URI" when the URL names no host.
    explicit HTTPServerLocation(const std::string& url);
    HTTPServerLocation(std::string host, std::uint16_t port, Protocol protocol)
        : host(std::move(host)), port(port), protocol(protocol) {}

    std::string host;
    std::uint16_t port = 80;
    Protocol protocol = Protocol::Http;
};

}  // namespace Net
}  // namespace Zembrix::Kzp
