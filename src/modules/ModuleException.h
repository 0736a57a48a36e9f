#pragma once
#include <stdexcept>

namespace Zembrix::Kzp {

// Failures of the module framework itself; the message is the whole payload.
class ModuleException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace Zembrix::Kzp
