/*
 * Builds the HTTPS connection of a client session and the plain-HTTP fetcher of revocation lists.
 * TLSConnection puts a TLS 1.2-only context over the base connection. The constructor configures
 * the context once, Send swaps in a new stream for each exchange after the first, and
 * PrepareStream runs the client handshake by driving the connection's io_context synchronously.
 * MakeTLSConnection installs the downloader, builds the connection and calls Init before returning
 * it; the template lives in this unit, so the three body pairs instantiated at the end are the
 * ones callers can use.
 */
#include "net/TLSConnection.h"

#include <sstream>
#include <stdexcept>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/dynamic_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <openssl/ssl.h>

#include "net/BasicHTTPConnection.h"
#include "net/HTTPClientSession.h"
#include "tls/CRLProvider.h"
#include "tls/SslCtxConfigurator.h"

namespace Zembrix::Kzp::Net::Detail {

namespace {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

template <class RequestBody, class ResponseBody>
class TLSConnection final : public BasicHTTPConnection<RequestBody, ResponseBody, TlsStream> {
    using Base = BasicHTTPConnection<RequestBody, ResponseBody, TlsStream>;

public:
    TLSConnection(std::string host, std::uint16_t port, std::string_view caBundlePath)
        : Base(std::move(host), port, Protocol::Https), context_(boost::asio::ssl::context::tlsv12_client) {
        SSL_CTX* ctx = context_.native_handle();
        // Equal minimum and maximum pin the protocol to TLS 1.2 whatever the library would
        // otherwise negotiate.
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
        // The CA bundle falls back to the default path when the given path is empty; verification
        // is tied to host_, the name the certificate must match.
        OpenSSL::SslCtxConfigurator(ctx)
            .UseCACertificateBundle(caBundlePath.empty() ? OpenSSL::DefaultCACertificateBundlePath()
                                                         : std::string(caBundlePath))
            .UseSystemCACertificates()
            .SetDefaultCipherList()
            .EnableServerCertificateVerification(this->host_);
    }

    ~TLSConnection() override = default;

    typename Base::Response Send(typename Base::Request request) override {
        // A used SSL object cannot run a second handshake, and every exchange
        // must start without TLS state of an earlier one (the sender retries on
        // the same session), so each exchange after the first gets a new stream.
        {
            // Replacing stream_ and setting the flag happen together under the mutex, so two
            // concurrent Sends cannot both see the stream as unused.
            std::lock_guard lock(this->mutex_);
            // The first exchange keeps the current stream_; every later one gets a fresh SSL
            // object from CreateStream.
            if (used_) {
                this->stream_ = CreateStream();
            }
            used_ = true;
        }
        return Base::Send(std::move(request));
    }

protected:
    std::unique_ptr<TlsStream> CreateStream() override { return std::make_unique<TlsStream>(this->io_, context_); }

    void PrepareStream(TlsStream& stream) override {
        OpenSSL::SslConfigurator(stream.native_handle()).UseSNI(this->host_);
        // would_block marks the handshake as not finished; the completion handler overwrites it
        // with the real result.
        this->error_ = boost::asio::error::would_block;
        // The handler holds a shared pointer, so the connection outlives the handshake even if its
        // last owner lets go.
        auto self = std::static_pointer_cast<TLSConnection>(this->shared_from_this());
        stream.async_handshake(boost::asio::ssl::stream_base::client,
                               [self](const boost::system::error_code& ec) { self->error_ = ec; });
        // The handshake takes several reads and writes; each run_one runs one completion until the
        // handshake handler stores its code. Example: three socket steps take three passes before
        // error_ changes.
        while (this->error_ == boost::asio::error::would_block) {
            // A context that has run out of work returns at once from run_one until it is
            // restarted.
            this->io_.restart();
            if (this->io_.run_one() == 0 && this->error_ == boost::asio::error::would_block) {
                // Nothing left to run although the handshake did not report:
                // the context was stopped under it.
                this->error_ = boost::asio::error::operation_aborted;
            }
        }
        // Leaves the context runnable for the request that follows; the handshake result stays in
        // error_ for the caller, and nothing is thrown here.
        this->io_.restart();
    }

private:
    boost::asio::ssl::context context_;
    bool used_ = false;
};

OpenSSL::CRLDownloadResponse DownloadOverHttp(const OpenSSL::CRLDownloadRequest& request) {
    // Lists are fetched directly, never through a proxy, and never over TLS.
    HTTPDynamicClientSession session(request.host, request.port, Protocol::Http, {});
    // The size is checked again after the read: a body over maxBodySize throws runtime_error
    // instead of being returned.
    session.SetBodyLimit(request.maxBodySize);
    // Version 11 is HTTP/1.1, which requires the Host field set on the next line.
    HttpRequest<HttpStringBody> get{boost::beast::http::verb::get, request.target, 11};
    get.set(boost::beast::http::field::host, request.host);
    auto response = session.Send(std::move(get));

    OpenSSL::CRLDownloadResponse result;
    // Any status is recorded; a non-success status is not rejected here.
    result.status = response.result_int();
    const auto size = response.body().size();
    if (size > request.maxBodySize) {
        throw std::runtime_error("CRL is larger than " + std::to_string(request.maxBodySize) + " bytes");
    }
    result.body = boost::beast::buffers_to_string(response.body().data());
    std::ostringstream printed;
    // printed holds the head as Beast serializes it, followed by the body text.
    printed << response.base() << result.body;
    result.printed = printed.str();
    return result;
}

}  // namespace

// Each call installs the same function, so repeated calls leave the same downloader in place.
void InstallCRLDownloader() { OpenSSL::SetCRLDownloader(&DownloadOverHttp); }

template <class RequestBody, class ResponseBody>
std::shared_ptr<ConnectionInterface<RequestBody, ResponseBody>> MakeTLSConnection(std::string host,
                                                                                  std::uint16_t port,
                                                                                  std::string_view caBundlePath) {
    InstallCRLDownloader();
    auto connection = std::make_shared<TLSConnection<RequestBody, ResponseBody>>(std::move(host), port, caBundlePath);
    // Init runs only once the object is owned by a shared_ptr, so shared_from_this, as
    // PrepareStream uses it, has an owner.
    connection->Init();
    return connection;
}

template std::shared_ptr<ConnectionInterface<HttpStringBody, HttpStringBody>>
MakeTLSConnection<HttpStringBody, HttpStringBody>(std::string, std::uint16_t, std::string_view);
template std::shared_ptr<ConnectionInterface<HttpBufferBody, HttpStringBody>>
MakeTLSConnection<HttpBufferBody, HttpStringBody>(std::string, std::uint16_t, std::string_view);
template std::shared_ptr<ConnectionInterface<HttpStringBody, HttpDynamicBody>>
MakeTLSConnection<HttpStringBody, HttpDynamicBody>(std::string, std::uint16_t, std::string_view);

}  // namespace Zembrix::Kzp::Net::Detail
