#pragma once
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace Zembrix::Kzp::OpenSSL {

// The process-wide TLS switches and cipher suites, read from the TLS settings
// file "ynx_tls_config.yaml" at start-up.
struct Config {
    struct CertificateVerification {
        // Every TLS context also demands a revocation check.
        bool verify_crl = false;
        // A certificate that fails verification is logged and accepted.
        bool disable_verification = false;
    };

    CertificateVerification certificate_verification;
    std::vector<std::string> cipher_list{"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256",
                                         "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384"};
};

// Holds the settings that every TLS context set up from now on uses. Written
// once on the main thread during start-up, before any TLS context exists, and
// only read (by copy) afterwards; it has no lock.
class ConfigHolder {
public:
    static ConfigHolder& Instance();

    // A copy: readers never keep a reference into the holder.
    Config Get() const { return config_; }
    void Set(Config config) { config_ = std::move(config); }

    ConfigHolder(const ConfigHolder&) = delete;
    ConfigHolder& operator=(const ConfigHolder&) = delete;

private:
    ConfigHolder() = default;
    Config config_;
};

// The settings currently in force (a copy of the holder's).
inline Config GetConfig() { return ConfigHolder::Instance().Get(); }

// Loads and decodes the file and replaces the process-wide settings as a
// whole. Any failure is logged on "OpenSSLConfig" and rethrown unchanged; the
// settings then stay as they were.
void InitConfigFromFile(const std::string& path);

// Replaces the process-wide settings. Must not run while other threads read them.
void SetConfig(Config config);

}  // namespace Zembrix::Kzp::OpenSSL

namespace YAML {
template <>
struct convert<Zembrix::Kzp::OpenSSL::Config::CertificateVerification> {
    static bool decode(const Node& node, Zembrix::Kzp::OpenSSL::Config::CertificateVerification& value);
};
template <>
struct convert<Zembrix::Kzp::OpenSSL::Config> {
    // Fills `config` over the values already in it; reports problems by exception.
    static bool decode(const Node& node, Zembrix::Kzp::OpenSSL::Config& config);
};
}  // namespace YAML
