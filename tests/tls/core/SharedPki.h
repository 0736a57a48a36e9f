#pragma once
#include <string>

#include "TestPki.h"

namespace Zembrix::Kzp::Test {

// The CA bundle of the first TLS context holds for the whole process, so all
// tests of a binary trust this one CA.
inline TestPki& SharedPki() {
    static TestPki pki;
    return pki;
}

inline const std::string& SharedBundlePath() {
    static PkiTempDir dir;
    static const std::string path = dir.Write("bundle.pem", SharedPki().CaPem());
    return path;
}

}  // namespace Zembrix::Kzp::Test
