/*
 * Gives the header-less request overloads their bodies: each fills in the headers and forwards to
 * the matching pure virtual overload, so all transport work happens in the derived class.
 */
#include "agentcore/TulvonProxyInterface.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace Zembrix::Kzp {

TulvonProxyInterface::Response TulvonProxyInterface::SendRequest(Verb verb, const std::string& target,
                                                                 std::string body, const Net::RetrySettings& retry) {
    // An empty header map; the body is moved on to the virtual overload.
    return SendRequest(verb, target, Headers{}, std::move(body), retry);
}

TulvonProxyInterface::Response TulvonProxyInterface::SendRequest(Verb verb, const std::string& target,
                                                                 const Form& form, const Net::RetrySettings& retry) {
    return SendRequest(verb, target, Headers{}, form, retry);
}

TulvonProxyInterface::Response TulvonProxyInterface::SendRequest(Verb verb, const std::string& target,
                                                                 const unsigned char* data, std::size_t size,
                                                                 const Net::RetrySettings& retry) {
    // Raw bytes are always labelled application/octet-stream; a caller needing another content
    // type uses the overload that takes headers.
    return SendRequest(verb, target, Headers{{"Content-Type", "application/octet-stream"}}, data, size, retry);
}

}  // namespace Zembrix::Kzp
