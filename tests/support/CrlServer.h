#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ThreadedListener.h"

namespace Zembrix::Kzp::Test {

// A plain HTTP server on 127.0.0.1 that answers GET requests for revocation
// lists from a table of paths; unknown paths get 404. One connection at a
// time, each closed after its answer.
class CrlServer {
public:
    CrlServer();
    ~CrlServer();
    CrlServer(const CrlServer&) = delete;
    CrlServer& operator=(const CrlServer&) = delete;

    std::uint16_t Port() const { return listener_.Port(); }
    // "http://127.0.0.1:<port><path>"
    std::string Url(const std::string& path) const;

    void Serve(const std::string& path, int status, std::string body);
    // Requests received for `path` (the request target).
    int Requests(const std::string& path) const;
    int TotalRequests() const;
    // Every request's head as received, in order.
    std::vector<std::string> RawRequests() const;

private:
    struct Answer {
        int status = 200;
        std::string body;
    };

    void Handle(int fd);

    mutable std::mutex mutex_;
    std::mutex serveMutex_;  // one connection served at a time
    std::map<std::string, Answer> answers_;
    std::map<std::string, int> counts_;
    std::vector<std::string> raw_;

    // Last: it stops before the state its handlers use is destroyed.
    ThreadedListener listener_;
};

}  // namespace Zembrix::Kzp::Test
