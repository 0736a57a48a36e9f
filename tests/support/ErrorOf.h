#pragma once
#include <exception>
#include <functional>
#include <string>

namespace Zembrix::Kzp::Test {

// The message of the standard exception that `call` throws, or "<no error>":
// lets a table of cases compare failures by their text.
inline std::string ErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace Zembrix::Kzp::Test
