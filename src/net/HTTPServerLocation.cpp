/*
 * Turns a URL string into the host, port and protocol of a server location, with a range-checked
 * 16-bit port conversion. Parts the URL leaves out keep the struct's defaults.
 */
#include "net/HTTPServerLocation.h"

#include <stdexcept>

#include "common/UrlUtils.h"

namespace Zembrix::Kzp {

namespace Utils {

template <typename String>
std::uint16_t Stou16(const String& text, std::size_t* consumed, int base) {
    // std::stoul throws on text with no leading digits and accepts values far above 16 bits, so
    // the range is checked here: "70000" parses to 70000, which is above 65535 and throws.
    const unsigned long value = std::stoul(text, consumed, base);
    if (value > 0xFFFFu) {
        throw std::out_of_range("String has too big value for uint16_t: " + std::to_string(value));
    }
    return static_cast<std::uint16_t>(value);
}

// This matches the extern template in the header, so every other unit links to this single
// std::string instantiation.
template std::uint16_t Stou16<std::string>(const std::string&, std::size_t*, int);

}  // namespace Utils

namespace Net {

Protocol ParseProtocolString(const std::string& text) {
    if (text == "http") {
        return Protocol::Http;
    }
    if (text == "https") {
        return Protocol::Https;
    }
    throw std::invalid_argument("Unknown protocol: " + text);
}

HTTPServerLocation::HTTPServerLocation(const std::string& url) {
    const ParsedURI parsed = ParseURI(url);
    if (parsed.host.empty()) {
        throw std::invalid_argument("could not parse URI");
    }
    host = parsed.host;
    // Scheme and port are taken independently: a URL without a port keeps 80 whatever its scheme.
    if (!parsed.scheme.empty()) {
        protocol = ParseProtocolString(parsed.scheme);
    }
    if (!parsed.port.empty()) {
        port = Utils::Stou16(parsed.port, nullptr, 10);
    }
}

}  // namespace Net
}  // namespace Zembrix::Kzp
