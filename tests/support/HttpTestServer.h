#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ThreadedListener.h"

namespace Zembrix::Kzp::Test {

// A scripted loopback HTTP/1.1 server for client tests. It binds port 0 on a
// loopback address, serves each connection on its own thread, answers one
// request per connection as its mode says, and records what it received.
class HttpTestServer {
public:
    enum class Mode {
        Answer,              // read the request, send the reply, close
        NeverAnswer,         // read the request, then hold the connection open
        CloseWithoutAnswer,  // read the request, then close
        Reset,               // read the request, then reset the connection
        Dribble,             // send the reply one byte at a time
        StopReading,         // accept, never read (with a small receive buffer)
        OversizedHeader,     // answer with a header block larger than 8 KiB
    };

    struct Reply {
        unsigned status = 200;
        std::string reason = "OK";
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        bool contentLength = true;  // add a Content-Length field
    };

    struct Request {
        std::string method;
        std::string target;
        std::string version;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;  // decoded when it came chunked
        std::string raw;  // request line and header block, as received
        // The first field of that name (case-insensitive); empty when absent.
        std::string Header(const std::string& name) const;
        bool HasHeader(const std::string& name) const;
    };

    explicit HttpTestServer(const std::string& address = "127.0.0.1");
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;
    ~HttpTestServer();

    std::uint16_t Port() const { return listener_.Port(); }
    const std::string& Address() const { return address_; }

    void SetMode(Mode mode);
    // The reply for every request without a queued one.
    void SetReply(Reply reply);
    // Replies used once each, in order, before the default reply.
    void QueueReply(Reply reply);
    // Exact bytes to send instead of a composed reply.
    void SetRawReply(std::string bytes);
    void SetDribbleDelay(std::chrono::milliseconds delay);

    std::size_t ConnectionCount() const;
    std::vector<Request> Requests() const;
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool WaitForConnections(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Composes the bytes of a reply.
    static std::string Serialize(const Reply& reply);

private:
    ThreadedListener::Ending Serve(int fd);
    bool ReadRequest(int fd, Request& request);
    void HoldUntilStopped(int fd);

    std::string address_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Mode mode_ = Mode::Answer;
    Reply reply_;
    std::deque<Reply> queued_;
    std::string rawReply_;
    std::chrono::milliseconds dribbleDelay_{20};
    std::size_t connections_ = 0;
    std::vector<Request> requests_;

    // Last: it stops before the state its handlers use is destroyed.
    ThreadedListener listener_;
};

}  // namespace Zembrix::Kzp::Test
