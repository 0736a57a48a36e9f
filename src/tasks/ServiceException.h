/*
 * Declares the numeric error codes of the task service client and an exception that carries one of
 * them with its message. The two MakeServiceException overloads build that exception from an HTTP
 * answer or from a code and a text.
 */
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

#include "net/HttpFwd.h"

namespace Zembrix::Kzp {

// The failure vocabulary of the task service client.
class ServiceException {
public:
    // Fixed 32-bit values, with 0 meaning success. Neither MakeServiceException overload in this
    // code maps an HTTP status to ResourceConflict.
    enum ErrCode : std::int32_t {
        Ok = 0,
        ServiceUnavailable = 1,
        NotAuthorized = 2,
        InvalidArgument = 3,
        ServiceError = 4,
        InternalError = 5,
        UnresolvedHostname = 6,
        TlsHandshakeError = 7,
        ProxyConnectionError = 8,
        ResourceConflict = 9,
    };

    // Derives from std::runtime_error, so a catch of std::runtime_error also catches it unless an
    // earlier handler takes it first.
    class Exception : public std::runtime_error {
    public:
        Exception(const std::string& message, ErrCode code) : std::runtime_error(message), code_(code) {}
        ErrCode Code() const noexcept { return code_; }

    private:
        ErrCode code_;
    };

    static std::string ServiceErrCodeToString(int code);
};

namespace Tmgr {

// 401 -> 2, 400 -> 3, 500 -> 4, 503/504 -> 1 (reason phrase alone), else 5;
// the message is "<reason>:\n<body>".
ServiceException::Exception MakeServiceException(const Net::StringResponse& response);
ServiceException::Exception MakeServiceException(ServiceException::ErrCode code, const std::string& message);

}  // namespace Tmgr
}  // namespace Zembrix::Kzp
