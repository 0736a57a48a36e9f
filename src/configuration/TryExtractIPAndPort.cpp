#include "configuration/TryExtractIPAndPort.h"

#include <boost/regex.hpp>

namespace Zembrix::Kzp {

bool TryExtractIPAndPort(const std::string& text, std::string& host, std::uint16_t& port) {
    // Without no_mod_s/no_mod_m Boost lets "." match a line break and "^"/"$"
    // match at one, unlike ECMAScript; a location never spans lines.
    static const boost::regex kLocation("^(.+):(\\d+)$",
                                        boost::regex::ECMAScript | boost::regex::no_mod_s | boost::regex::no_mod_m);
    boost::smatch match;
    if (!boost::regex_match(text, match, kLocation)) {
        return false;
    }
    std::uint32_t value = 0;
    for (const char digit : match[2].str()) {
        value = value * 10 + static_cast<std::uint32_t>(digit - '0');
        if (value > 65535) {
            return false;
        }
    }
    port = static_cast<std::uint16_t>(value);
    host = match[1].str();
    return true;
}

}  // namespace Zembrix::Kzp
