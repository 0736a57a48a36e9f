#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ThreadedListener.h"

namespace Zembrix::Kzp::Test {

// A loopback HTTP CONNECT proxy for tunnel tests. It records each CONNECT
// request, answers as scripted and, after a 200, splices the connection to
// the requested target (loopback targets only).
class ConnectProxy {
public:
    enum class Reply {
        Established,         // "HTTP/1.1 200 Connection established" CR LF CR LF
        EstablishedLfLf,     // "HTTP/1.1 200 OK" LF LF
        EstablishedHeaders,  // 200 with further header lines before the empty line
        AuthRequired,        // 407 Proxy Authentication Required
        NoBlank,             // a reply without any blank
        NeverAnswer,         // read the request, never answer
        CloseWithoutReply,   // read the request, close
        Raw,                 // the bytes given to SetRawReply, then splice
    };

    explicit ConnectProxy(const std::string& address = "127.0.0.1");
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;
    ~ConnectProxy();

    std::uint16_t Port() const { return listener_.Port(); }
    void SetReply(Reply reply);
    void SetRawReply(std::string bytes);
    // Bytes sent right after a 200 reply, before the target's bytes.
    void SetTrailingBytes(std::string bytes);

    std::size_t ConnectionCount() const;
    // "CONNECT host:port HTTP/1.1" of each request, in order.
    std::vector<std::string> RequestLines() const;
    // The Proxy-Authorization value of each request; empty when absent.
    std::vector<std::optional<std::string>> Authorizations() const;
    // Each request's whole header block.
    std::vector<std::string> RawRequests() const;

    static std::string ReplyBytes(Reply reply);

private:
    ThreadedListener::Ending Serve(int fd);
    void Splice(int client, int target);

    mutable std::mutex mutex_;
    Reply reply_ = Reply::Established;
    std::string rawReply_;
    std::string trailing_;
    std::size_t connections_ = 0;
    std::vector<std::string> raw_;
    std::vector<std::string> lines_;
    std::vector<std::optional<std::string>> authorizations_;

    // Last: it stops before the state its handlers use is destroyed.
    ThreadedListener listener_;
};

}  // namespace Zembrix::Kzp::Test
