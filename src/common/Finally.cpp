#include "common/Finally.h"

#include <exception>

#include "logger/Log.h"

namespace Zembrix::Kzp {

Finally::~Finally() {
    // A destructor must not throw; a failing clean-up is reported instead.
    try {
        if (action_) {
            action_();
        }
    } catch (const std::exception& e) {
        KZP_LOG("Utils", error) << "Clean-up action failed: " << e.what();
    } catch (...) {
        KZP_LOG("Utils", error) << "Clean-up action failed";
    }
}

}  // namespace Zembrix::Kzp
