/*
 * Implements the client session as a thin front over a shared connection object held by Impl. The
 * constructor picks a TLS connection for HTTPS and a plain-TCP connection for any other protocol.
 * Every public call is forwarded unchanged, except Send, which first checks the request head. The
 * destructor cancels the connection before Impl is released. The three explicit instantiations at
 * the end are the only body combinations this file builds.
 */
#include "net/HTTPClientSession.h"

#include <stdexcept>

#include "net/BasicHTTPConnection.h"
#include "net/HeaderSafety.h"
#include "net/TLSConnection.h"

namespace Zembrix::Kzp::Net {

namespace Detail {

// True for both proxy failure kinds, whether the proxy itself or the endpoint behind it could not
// be reached; any other kind gives false.
bool IsProxyError(const Error& error) {
    return error.GetType() == Error::ProxyServerConnectError || error.GetType() == Error::ProxyEndpointConnectError;
}

// The connection over a plain TCP socket.
template <class RequestBody, class ResponseBody>
class HTTPConnection final : public BasicHTTPConnection<RequestBody, ResponseBody, boost::asio::ip::tcp::socket> {
    using Base = BasicHTTPConnection<RequestBody, ResponseBody, boost::asio::ip::tcp::socket>;

public:
    HTTPConnection(std::string host, std::uint16_t port) : Base(std::move(host), port, Protocol::Http) {}
    ~HTTPConnection() override = default;

protected:
    // Each call returns a new, unconnected socket bound to the base's io_ context.
    std::unique_ptr<boost::asio::ip::tcp::socket> CreateStream() override {
        return std::make_unique<boost::asio::ip::tcp::socket>(this->io_);
    }
};

}  // namespace Detail

template <class RequestBody, class ResponseBody>
class BasicHTTPClientSession<RequestBody, ResponseBody>::Impl {
public:
    Impl(std::string host, std::uint16_t port, Protocol protocol, std::string_view caBundlePath) {
        if (protocol == Protocol::Https) {
            connection_ = Detail::MakeTLSConnection<RequestBody, ResponseBody>(std::move(host), port, caBundlePath);
            return;
        }
        // Init is called on the fully built object, and only then is the object stored; the HTTPS
        // branch returns before this point and does not call it here.
        auto plain = std::make_shared<Detail::HTTPConnection<RequestBody, ResponseBody>>(std::move(host), port);
        plain->Init();
        connection_ = std::move(plain);
    }

    Response Send(Request request) { return connection_->Send(std::move(request)); }
    void Cancel() { connection_->Cancel(); }
    void SetProxySettings(ProxySettings settings) { connection_->SetProxySettings(std::move(settings)); }
    void SetBodyLimit(std::uint64_t limit) { connection_->SetBodyLimit(limit); }

private:
    std::shared_ptr<Detail::ConnectionInterface<RequestBody, ResponseBody>> connection_;
};

template <class RequestBody, class ResponseBody>
BasicHTTPClientSession<RequestBody, ResponseBody>::BasicHTTPClientSession(std::string host, std::uint16_t port,
                                                                          Protocol protocol,
                                                                          std::string_view caBundlePath)
    : impl_(std::make_unique<Impl>(std::move(host), port, protocol, caBundlePath)) {}

template <class RequestBody, class ResponseBody>
BasicHTTPClientSession<RequestBody, ResponseBody>::~BasicHTTPClientSession() {
    // Cancel runs before impl_ and its connection are destroyed, so the connection is told to stop
    // while it still exists.
    if (impl_) {
        impl_->Cancel();
    }
}

template <class RequestBody, class ResponseBody>
auto BasicHTTPClientSession<RequestBody, ResponseBody>::Send(Request request) -> Response {
    // A request with CR, LF or NUL in its method, target or fields throws std::invalid_argument
    // here, before the connection is touched.
    RequireSafeRequestHead(request);
    return impl_->Send(std::move(request));
}

template <class RequestBody, class ResponseBody>
void BasicHTTPClientSession<RequestBody, ResponseBody>::Cancel() {
    impl_->Cancel();
}

template <class RequestBody, class ResponseBody>
void BasicHTTPClientSession<RequestBody, ResponseBody>::SetProxySettings(ProxySettings settings) {
    impl_->SetProxySettings(std::move(settings));
}

template <class RequestBody, class ResponseBody>
void BasicHTTPClientSession<RequestBody, ResponseBody>::SetBodyLimit(std::uint64_t limit) {
    impl_->SetBodyLimit(limit);
}

// These match the extern template declarations in the header; any other body pair would fail to
// link.
template class BasicHTTPClientSession<HttpStringBody, HttpStringBody>;
template class BasicHTTPClientSession<HttpBufferBody, HttpStringBody>;
template class BasicHTTPClientSession<HttpStringBody, HttpDynamicBody>;

}  // namespace Zembrix::Kzp::Net
