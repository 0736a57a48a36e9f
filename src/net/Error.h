#pragma once
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

#include <boost/system/error_code.hpp>

#include "net/HttpFwd.h"

namespace Zembrix::Kzp::Net {

// Every failure of an outgoing exchange; the kind tells which step failed.
class Error : public std::runtime_error {
public:
    enum Type : std::uint32_t {
        IOError = 0,
        ResolveError = 1,
        ConnectError = 2,
        ProxyServerConnectError = 3,
        ProxyEndpointConnectError = 4,
        HandshakeError = 5,
        InternalTimeout = 6,
        HTTPError = 7,
    };

    Error(const boost::system::error_code& code, Type type);
    ~Error() override;

    virtual int Code() const;
    Type GetType() const noexcept { return type_; }
    const boost::system::error_code& ErrorCode() const noexcept { return code_; }

protected:
    // For HTTPError: its text is the reason phrase, not the code's message.
    Error(const std::string& text, Type type);

private:
    boost::system::error_code code_;
    Type type_;
};

#define KZP_NET_ERROR_KIND(Name)                                                   \
    class Name : public Error {                                                    \
    public:                                                                        \
        explicit Name(const boost::system::error_code& code) : Error(code, Error::Name) {} \
        ~Name() override;                                                          \
    };

KZP_NET_ERROR_KIND(ResolveError)
KZP_NET_ERROR_KIND(ConnectError)
KZP_NET_ERROR_KIND(ProxyServerConnectError)
KZP_NET_ERROR_KIND(ProxyEndpointConnectError)
KZP_NET_ERROR_KIND(HandshakeError)
KZP_NET_ERROR_KIND(InternalTimeout)

#undef KZP_NET_ERROR_KIND

// A received response in the shape of an error, so that an unwanted status
// goes through the same retry decision as a transport failure.
class HTTPError : public Error {
public:
    explicit HTTPError(const StringResponse& response);
    HTTPError(const HTTPError&) = default;
    HTTPError& operator=(const HTTPError&) = default;
    ~HTTPError() override;

    int Code() const override;

    std::uint32_t status = 0;
    std::string body;
    std::map<std::string, std::string> headers;
};

}  // namespace Zembrix::Kzp::Net
