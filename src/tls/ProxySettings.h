#pragma once
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/Json.h"

namespace Zembrix::Kzp {

// Matcher built from a comma-separated no-proxy list.
class HostComparator {
public:
    void SetNoProxy(const std::string& list);
    bool MatchExact(const std::string& host) const;
    bool MatchSuffix(const std::string& host) const;

    std::vector<std::string> suffixes;
    std::unordered_set<std::string> exact;
};

// The system's one description of outgoing proxies: a plain value type.
class ProxySettings {
public:
    struct Components {
        Components() = default;
        // Parses "[user:password@]host[:port]" and keeps the text in `uri`.
        // Throws std::invalid_argument or std::out_of_range on a bad text.
        explicit Components(std::string text);

        std::string host;
        std::uint16_t port = 3128;
        std::string user;
        std::string password;
        std::string uri;
    };

    bool HasSettings(bool https) const;
    // The HTTPS entry when asked for HTTPS and it is set; the HTTP entry otherwise.
    const Components& GetSettings(bool https) const;
    bool IsProxyAllowedForHost(const std::string& host) const;

    void SetNoProxySettings(const std::string& list);
    // Never throw: a bad text is logged and the entry keeps its value.
    void SetProxyHTTPSettings(const std::string& text);
    void SetProxyHTTPSSettings(const std::string& text);

    // Fills the entries and the no-proxy list from the proxy variables of the
    // environment; true when a proxy host is known afterwards.
    bool TrySetupFromEnvironment() noexcept;
    // Probes the configured proxy with a plain TCP connection.
    bool IsAvailable() const noexcept;

    Components http;
    Components https;
    std::string noProxy;
    HostComparator hostComparator;
};

// Reads the proxy object {"noProxy", "http", "https"}; `value` must be an object.
ProxySettings ParseProxySettingsJSON(const rapidjson::Value& value);
rapidjson::Document ProxySettingsToJSON(const ProxySettings& settings);

}  // namespace Zembrix::Kzp
