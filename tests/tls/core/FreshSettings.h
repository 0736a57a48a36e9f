#pragma once
#include <gtest/gtest.h>

#include "tls/OpenSSLConfig.h"

namespace Zembrix::Kzp::Test {

// Every test starts from the default TLS settings, also when the tests of a
// binary run in one process.
class FreshTlsSettings : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { OpenSSL::SetConfig(OpenSSL::Config{}); }
};

inline const bool kFreshTlsSettingsInstalled = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshTlsSettings);
    return true;
}();

}  // namespace Zembrix::Kzp::Test
