/*
 * Turns the agent-core link into a Sender. The returned lambda copies each request's header fields
 * into the link's header map, then passes on the method, the target, the moved-out body and the
 * captured retry settings.
 */
#include "tasks/RelaySender.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "agentcore/TulvonProxyInterface.h"

namespace Zembrix::Kzp::Tmgr {

Sender MakeRelaySender(TulvonProxyInterface* link, Net::RetrySettings retry) {
    return [link, retry = std::move(retry)](RequestPtr request) -> ResponsePtr {
        // A null link gets a default-constructed response, and the request is left untouched.
        if (link == nullptr) {
            return std::make_unique<Net::StringResponse>();
        }
        TulvonProxyInterface::Headers headers;
        for (const auto& field : *request) {
            headers.emplace(std::string(field.name_string()), std::string(field.value()));
        }
        return std::make_unique<Net::StringResponse>(link->SendRequest(
            request->method(), std::string(request->target()), headers, std::move(request->body()), retry));
    };
}

}  // namespace Zembrix::Kzp::Tmgr
