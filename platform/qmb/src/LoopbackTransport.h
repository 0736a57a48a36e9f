// One short HTTP/1.1 exchange with the development agent core.
#pragma once

#include <cstdint>
#include <string>

namespace Qmb::Detail {

struct Endpoint {
    std::string host;  // numeric IPv4 or IPv6 address, without brackets
    std::uint16_t port = 0;
};

// Reads "<address>:<port>" ("[::1]:<port>" for IPv6); false when it is not one.
bool ParseEndpoint(const std::string& text, Endpoint& endpoint);

struct Exchange {
    enum class Outcome {
        Answered,     // status and body are set
        Unreachable,  // nobody listens (connect refused or did not complete)
        Broken,       // connected, but the answer did not arrive whole
        TimedOut,
    };
    Outcome outcome = Outcome::Unreachable;
    int status = 0;
    std::string body;
    std::string detail;  // what went wrong, for the error's text
};

// POSTs `body` (JSON) to `target` and reads the whole answer. Never waits
// longer than `timeoutMs` in all.
Exchange Post(const Endpoint& endpoint, const std::string& target, const std::string& body, int timeoutMs);

}  // namespace Qmb::Detail
