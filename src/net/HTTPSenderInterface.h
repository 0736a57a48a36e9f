#pragma once
#include "net/HTTPSender.h"
#include "net/HttpFwd.h"

namespace Zembrix::Kzp::Net {

// Something that sends a request the caller built itself and returns the
// final response, whatever its status.
template <class RequestBody, class ResponseBody>
class BasicHTTPSenderInterface {
public:
    virtual ~BasicHTTPSenderInterface() = default;

    HttpResponse<ResponseBody> Send(HttpRequest<RequestBody> request, const SendRequestParams& params) {
        return SendImpl(std::move(request), params);
    }

protected:
    virtual HttpResponse<ResponseBody> SendImpl(HttpRequest<RequestBody> request, const SendRequestParams& params) = 0;
};

// Base of the proxies that relay requests for the agent.
class HTTPProxy {
public:
    virtual ~HTTPProxy() = default;
};

}  // namespace Zembrix::Kzp::Net
