/*
 * Decides whether a failed request may be tried again, and holds the shared set of transient HTTP
 * statuses.
 */
#include "net/RetrySettings.h"

namespace Zembrix::Kzp::Net {

bool RetrySettings::IsRetryAllowed(const Error& error, std::size_t attempt) const {
    if (!callback) {
        return false;
    }
    // The callback is asked only when one is set and the error's type is listed.
    if (retryable.find(error.GetType()) == retryable.end()) {
        return false;
    }
    return callback(error, attempt);
}

const std::unordered_set<int>& DefaultRetryableHttpCodes() {
    static const std::unordered_set<int> codes{409, 429, 500, 502, 503, 504};
    return codes;
}

}  // namespace Zembrix::Kzp::Net
