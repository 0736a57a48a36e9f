#pragma once
#include <string>

#include <yaml-cpp/yaml.h>

namespace Zembrix::Kzp::ConfigurationTypes {

// Base of every settings record. A default-constructed record holds the
// defaults of its section; FromYaml overwrites what the section sets.
// Every record also names its section: static constexpr const char* SectionName.
class BaseType {
public:
    virtual ~BaseType() = default;
    virtual bool FromYaml(const YAML::Node& node) = 0;
};

// Adapts a record to yaml-cpp's conversion: decoding the document's root
// looks up T's section and hands it to T::FromYaml.
template <typename T>
struct ConfigurationTypeWrapper {
    T value{};
};

// Reads the optional member `key` of `node` into `value`. False when the key
// is absent or the conversion fails (see the .cpp for what a failed numeric
// conversion may still store).
template <typename T>
bool InitFromYaml(const YAML::Node& node, const std::string& key, T& value);

template <>
bool InitFromYaml<unsigned long>(const YAML::Node& node, const std::string& key, unsigned long& value);
template <>
bool InitFromYaml<int>(const YAML::Node& node, const std::string& key, int& value);
template <>
bool InitFromYaml<long>(const YAML::Node& node, const std::string& key, long& value);
template <>
bool InitFromYaml<bool>(const YAML::Node& node, const std::string& key, bool& value);
template <>
bool InitFromYaml<std::string>(const YAML::Node& node, const std::string& key, std::string& value);

}  // namespace Zembrix::Kzp::ConfigurationTypes
