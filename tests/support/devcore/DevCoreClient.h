#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Zembrix::Kzp::Test {

struct DevCoreReply {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string Header(const std::string& name) const;
};

// One HTTP/1.1 exchange with 127.0.0.1:`port` ("Connection: close"); throws
// std::runtime_error when no whole answer arrives within `timeout`.
DevCoreReply DevCoreCall(std::uint16_t port, const std::string& method, const std::string& target,
                         const std::string& body = {},
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Points the client library's loopback backend at an agent core (the
// environment variable QMB_ENDPOINT) while it lives, then restores the former value.
class ScopedQmbEndpoint {
public:
    explicit ScopedQmbEndpoint(const std::string& endpoint);
    ScopedQmbEndpoint(const ScopedQmbEndpoint&) = delete;
    ScopedQmbEndpoint& operator=(const ScopedQmbEndpoint&) = delete;
    ~ScopedQmbEndpoint();

private:
    std::optional<std::string> former_;
};

}  // namespace Zembrix::Kzp::Test
