#pragma once
#include <cstddef>
#include <functional>
#include <unordered_set>

#include "net/Error.h"

namespace Zembrix::Kzp::Net {

// The retry policy of one request. The decision keeps no state: limits and
// pauses belong to the callback.
struct RetrySettings {
    std::function<bool(const Error& error, std::size_t attempt)> callback;
    std::unordered_set<Error::Type> retryable{Error::ConnectError, Error::HTTPError, Error::InternalTimeout,
                                              Error::ProxyServerConnectError, Error::ProxyEndpointConnectError};

    // `attempt` is the zero-based number of the attempt that has just failed.
    bool IsRetryAllowed(const Error& error, std::size_t attempt) const;
};

// Statuses that retry callbacks treat as transient.
const std::unordered_set<int>& DefaultRetryableHttpCodes();

}  // namespace Zembrix::Kzp::Net
