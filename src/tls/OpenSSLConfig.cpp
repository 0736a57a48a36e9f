#include "tls/OpenSSLConfig.h"

#include <exception>

#include "logger/Log.h"
#include "logger/ScopeTracer.h"

namespace Zembrix::Kzp::OpenSSL {
namespace {

constexpr const char* channel = "OpenSSLConfig";

// "..." with a backslash before every '"' and '\' inside.
std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

}  // namespace

// Reads the optional member `key` of `node` into `value`; an absent member
// leaves `value` as it is. A present member that does not convert throws.
template <typename T>
void DecodeYamlIfExists(T& value, const std::string& key, const YAML::Node& node) {
    // Looking up through a const node never creates the member. A sequence or
    // null node has no members; a scalar makes the library throw.
    const YAML::Node member = node[key];
    if (member.IsDefined()) {
        value = member.as<T>();
        return;
    }
    KZP_LOG(channel, info) << "key " << Quoted(key) << " not found. Using default value";
}

ConfigHolder& ConfigHolder::Instance() {
    static ConfigHolder holder;
    return holder;
}

void SetConfig(Config config) { ConfigHolder::Instance().Set(std::move(config)); }

void InitConfigFromFile(const std::string& path) {
    try {
        const YAML::Node root = YAML::LoadFile(path);
        ConfigHolder& holder = ConfigHolder::Instance();
        holder.Set(root.as<Config>());
    } catch (const std::exception& e) {
        KZP_LOG(channel, error) << "Couldn't read openssl_utils lib config from file" << Quoted(path)
                                << ". Reason: " << e.what();
        throw;
    }
}

}  // namespace Zembrix::Kzp::OpenSSL

namespace YAML {

using Zembrix::Kzp::OpenSSL::Config;
using Zembrix::Kzp::OpenSSL::DecodeYamlIfExists;

bool convert<Config::CertificateVerification>::decode(const Node& node, Config::CertificateVerification& value) {
    Zembrix::Kzp::ScopeTracer tracer(Zembrix::Kzp::debug, "Parsing of CertificateVerificationSettings",
                                     "OpenSSLConfig");
    Config::CertificateVerification decoded;
    DecodeYamlIfExists(decoded.verify_crl, "verify_crl", node);
    DecodeYamlIfExists(decoded.disable_verification, "disable_verification", node);
    value = decoded;
    return true;
}

bool convert<Config>::decode(const Node& node, Config& config) {
    Zembrix::Kzp::ScopeTracer tracer(Zembrix::Kzp::debug, "Parsing of openssl_utils lib config", "OpenSSLConfig");
    DecodeYamlIfExists(config.certificate_verification, "certificate_verification", node);
    DecodeYamlIfExists(config.cipher_list, "cipher_list", node);
    return true;
}

}  // namespace YAML
