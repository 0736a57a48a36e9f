/*
 * Turns proxy URIs of the form user:password@host:port into Components, matches hosts against a
 * comma-separated no-proxy list, loads settings from the environment or JSON, and writes them back
 * to JSON. Whenever the HTTPS entry has a host it is preferred; otherwise the HTTP entry serves
 * both kinds of request. The setters and the environment reader log a parse error instead of
 * throwing it. Each shown member that changes noProxy also rebuilds hostComparator from it.
 */
#include "tls/ProxySettings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "common/ConnectivityProbe.h"
#include "common/JsonHelpers.h"
#include "logger/Log.h"
#include "logger/ScopeTracer.h"

namespace Zembrix::Kzp {

namespace {

const char* const FIELD_NO_PROXY = "noProxy";
const char* const FIELD_HTTP = "http";
const char* const FIELD_HTTPS = "https";
const char* const kChannel = "ProxySettings";

// std::stoi's rules (white space, sign, digits up to the first other
// character), with a port outside 0..65535 refused instead of narrowed.
std::uint16_t ParsePort(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // errno is saved and restored so the caller's value survives, and it is cleared first so only
    // this call's ERANGE counts.
    const int savedErrno = errno;
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    const bool overflow = errno == ERANGE;
    errno = savedErrno;
    // No digits consumed: "" or "abc" throw invalid_argument. " 8080x" gives 8080, while "-1" and
    // "70000" throw out_of_range, both messages matching std::stoi's.
    if (end == begin) {
        throw std::invalid_argument("stoi");
    }
    if (overflow || value < 0 || value > 65535) {
        throw std::out_of_range("stoi");
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

namespace Detail {

void ParseUri(const std::string& text, ProxySettings::Components& entry) {
    std::string address = text;
    // The last '@' splits credentials from the address and the first ':' before it splits user
    // from password, so "a:b@c@proxy:3128" gives user a, password b@c, host proxy, port 3128.
    const auto at = text.rfind('@');
    if (at != std::string::npos) {
        const std::string credentials = text.substr(0, at);
        const auto colon = credentials.find(':');
        if (colon == std::string::npos) {
            // Whatever stands before the "@" may be a secret of its own.
            throw std::invalid_argument("Error occurred while parsing credentials part of uri: '***" +
                                        text.substr(at) + "'");
        }
        entry.user = credentials.substr(0, colon);
        entry.password = credentials.substr(colon + 1);
        address = text.substr(at + 1);
    }
    const auto colon = address.find(':');
    // Without a colon only host is written; the port keeps its earlier value.
    if (colon == std::string::npos) {
        entry.host = address;
        return;
    }
    entry.host = address.substr(0, colon);
    entry.port = ParsePort(address.substr(colon + 1));
}

}  // namespace Detail

ProxySettings::Components::Components(std::string text) : uri(std::move(text)) { Detail::ParseUri(uri, *this); }

void HostComparator::SetNoProxy(const std::string& list) {
    // Both sets are emptied first, so an empty list clears every rule.
    suffixes.clear();
    exact.clear();
    if (list.empty()) {
        return;
    }
    std::size_t start = 0;
    while (true) {
        const auto comma = list.find(',', start);
        // Items are split on commas without trimming, so "a.com, b.com" stores " b.com" with its
        // space; empty items between commas are skipped.
        const std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!item.empty()) {
            // A leading dot adds the name both as a suffix and, without the dot, as an exact name:
            // ".b.org" matches x.b.org and b.org but not xb.org.
            if (item.front() == '.') {
                suffixes.push_back(item);
                exact.insert(item.substr(1));
            } else {
                exact.insert(item);
            }
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
}

// A whole-name, case-sensitive match against the set.
bool HostComparator::MatchExact(const std::string& host) const { return exact.count(host) != 0; }

bool HostComparator::MatchSuffix(const std::string& host) const {
    for (const auto& suffix : suffixes) {
        if (suffix.size() <= host.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return true;
        }
    }
    return false;
}

// True for HTTPS when either host is set, since GetSettings then falls back to the HTTP entry.
bool ProxySettings::HasSettings(bool useHttps) const {
    if (useHttps && !https.host.empty()) {
        return true;
    }
    return !http.host.empty();
}

const ProxySettings::Components& ProxySettings::GetSettings(bool useHttps) const {
    if (useHttps && !https.host.empty()) {
        return https;
    }
    return http;
}

bool ProxySettings::IsProxyAllowedForHost(const std::string& host) const {
    // Only a list that is exactly "*" turns the proxy off for all hosts; a "*" inside a longer
    // list is just an exact name.
    if (noProxy == "*") {
        return false;
    }
    return !hostComparator.MatchExact(host) && !hostComparator.MatchSuffix(host);
}

void ProxySettings::SetNoProxySettings(const std::string& list) {
    noProxy = list;
    hostComparator.SetNoProxy(noProxy);
}

namespace {

void SetEntry(ProxySettings::Components& entry, const std::string& text, const char* upper, const char* lower) {
    try {
        // Parsed into a temporary so a failure leaves the stored entry unchanged; the log shows
        // only whether user and password are empty.
        ProxySettings::Components parsed(text);
        entry = std::move(parsed);
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, error) << "Failed to parse " << lower << " proxy settings " << e.what();
        return;
    }
    KZP_LOG(kChannel, debug) << "Found " << upper << " proxy = " << (entry.user.empty() ? "[empty user]" : "[non-empty user]")
                             << ' ' << (entry.password.empty() ? "[empty password]" : "[non-empty password]") << ' '
                             << entry.port << ' ' << entry.host;
}

}  // namespace

void ProxySettings::SetProxyHTTPSettings(const std::string& text) { SetEntry(http, text, "HTTP", "http"); }

void ProxySettings::SetProxyHTTPSSettings(const std::string& text) { SetEntry(https, text, "HTTPS", "https"); }

namespace {

// The first present variable of the pair; a variable set to an empty value
// counts as present.
bool ReadEnvironment(const char* upper, const char* lower, std::string& value) {
    // The upper-case name wins when both are set.
    if (const char* v = std::getenv(upper)) {
        value = v;
        return true;
    }
    if (const char* v = std::getenv(lower)) {
        value = v;
        return true;
    }
    return false;
}

}  // namespace

bool ProxySettings::TrySetupFromEnvironment() noexcept {
    try {
        ScopeTracer tracer(trace, "TrySetupFromEnvironment()", kChannel);
        std::string value;
        if (ReadEnvironment("HTTP_PROXY", "http_proxy", value)) {
            // The uri is stored before parsing, and a parse that fails partway keeps the fields
            // set before the failure, such as user, password and host when only the port is bad.
            http.uri = value;
            try {
                Detail::ParseUri(http.uri, http);
                KZP_LOG(kChannel, debug) << "Found HTTP proxy.";
            } catch (const std::exception& e) {
                KZP_LOG(kChannel, error) << "Failed to parse http proxy from environment variable. " << e.what();
            }
        }
        if (ReadEnvironment("HTTPS_PROXY", "https_proxy", value)) {
            https.uri = value;
            try {
                Detail::ParseUri(https.uri, https);
                KZP_LOG(kChannel, debug) << "Found HTTPS proxy.";
            } catch (const std::exception& e) {
                KZP_LOG(kChannel, error) << "Failed to parse https proxy from  environment variable. " << e.what();
            }
        }
        if (ReadEnvironment("NO_PROXY", "no_proxy", value)) {
            // An empty NO_PROXY still counts and clears the no-proxy rules.
            noProxy = value;
            hostComparator.SetNoProxy(noProxy);
            KZP_LOG(kChannel, debug) << "Found NO_PROXY: '" << noProxy << "'.";
        }
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, error) << "Reading proxy settings from the environment failed: " << e.what();
    }
    // Also true when a host came from an earlier setter rather than the environment.
    return !http.host.empty() || !https.host.empty();
}

bool ProxySettings::IsAvailable() const noexcept {
    try {
        ScopeTracer tracer(trace, "IsAvailable()", kChannel);
        // With only an HTTP host this branch also runs, since GetSettings(true) then returns the
        // HTTP entry, so that entry may be probed twice.
        if (HasSettings(true)) {
            const Components entry = GetSettings(true);
            if (CanConnectTcp(entry.host, entry.port)) {
                return true;
            }
            KZP_LOG(kChannel, warning) << "https proxy not available";
        }
        if (HasSettings(false)) {
            const bool reachable = CanConnectTcp(http.host, http.port);
            if (!reachable) {
                KZP_LOG(kChannel, warning) << "http proxy not available";
            }
            // A reachable HTTP proxy counts even after the HTTPS probe failed.
            return reachable;
        }
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, error) << "Probing the proxy failed: " << e.what();
    }
    // Reached when the HTTPS probe failed and there is no HTTP host, when no host is set, or when
    // something threw.
    return false;
}

ProxySettings ParseProxySettingsJSON(const rapidjson::Value& value) {
    ProxySettings settings;
    if (!value.IsObject()) {
        throw std::runtime_error("Can not parse proxy: Objectexpected");
    }
    // noProxy is applied before the entries; an entry that fails to parse is logged and left at
    // its default.
    if (value.HasMember(FIELD_NO_PROXY)) {
        settings.SetNoProxySettings(json::ParseString(value, FIELD_NO_PROXY));
    }
    if (value.HasMember(FIELD_HTTP)) {
        settings.SetProxyHTTPSettings(json::ParseString(value, FIELD_HTTP));
    }
    if (value.HasMember(FIELD_HTTPS)) {
        settings.SetProxyHTTPSSettings(json::ParseString(value, FIELD_HTTPS));
    }
    return settings;
}

rapidjson::Document ProxySettingsToJSON(const ProxySettings& settings) {
    rapidjson::Document document;
    document.SetObject();
    auto& allocator = document.GetAllocator();
    if (!settings.noProxy.empty()) {
        // Field names are references to the static constants, while values are copied into the
        // document's allocator.
        document.AddMember(rapidjson::StringRef(FIELD_NO_PROXY), rapidjson::Value(settings.noProxy, allocator), allocator);
    }
    if (settings.HasSettings(false)) {
        // The stored uri is written, credentials included, rather than the parsed parts.
        document.AddMember(rapidjson::StringRef(FIELD_HTTP), rapidjson::Value(settings.GetSettings(false).uri, allocator),
                           allocator);
    }
    if (!settings.https.host.empty()) {
        document.AddMember(rapidjson::StringRef(FIELD_HTTPS), rapidjson::Value(settings.https.uri, allocator), allocator);
    }
    return document;
}

}  // namespace Zembrix::Kzp
