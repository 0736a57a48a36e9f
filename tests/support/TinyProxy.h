#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace Zembrix::Kzp::Test {

// A real tinyproxy on a free 127.0.0.1 port, in the foreground, for the
// duration of a test. Check Available() first and skip when it is false.
class TinyProxy {
public:
    static constexpr const char* kBinary = "/usr/bin/tinyproxy";
    static bool Available();

    // With a user name, the proxy demands Basic credentials.
    explicit TinyProxy(const std::string& user = "", const std::string& password = "");
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;
    ~TinyProxy();

    std::uint16_t Port() const { return port_; }
    std::string LogText() const;

private:
    std::string dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace Zembrix::Kzp::Test
