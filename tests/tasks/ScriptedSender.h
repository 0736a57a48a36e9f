/*
 * Stands in for the client's HTTP sender in tests: AsSender returns a Sender callable that records
 * each outgoing request as a SentRequest and answers with the replies queued by the test, oldest
 * first, then with the default reply once the queue is empty. One mutex guards the queue, the
 * default and the request log, so requests sent from other threads are recorded while the test
 * reads them. The callable captures this, so the ScriptedSender must outlive every Service holding
 * that Sender.
 */
#pragma once
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tasks/Service.h"

namespace Zembrix::Kzp::Tmgr::Fakes {

// A request as it left the client: method, target, every header in order, body.
struct SentRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Returns the value of the first header with exactly this name, or an empty string when none
    // matches; HasHeader tells a missing header from an empty one.
    std::string Header(const std::string& name) const {
        for (const auto& [key, value] : headers) {
            if (key == name) return value;
        }
        return {};
    }
    bool HasHeader(const std::string& name) const {
        for (const auto& header : headers) {
            if (header.first == name) return true;
        }
        return false;
    }
};

// Copies the method text, the target, each header field in request order (duplicates kept) and the
// body.
inline SentRequest Capture(const Net::StringRequest& request) {
    SentRequest sent;
    sent.method = std::string(request.method_string());
    sent.target = std::string(request.target());
    for (const auto& field : request) {
        sent.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    sent.body = request.body();
    return sent;
}

struct Reply {
    // A reply left at its defaults answers 200 with an empty body.
    unsigned status = 200;
    std::string body{};
    std::string reason{};  // empty: none on the response
};

// Records every request and answers with the queued replies, then with the
// default reply.
class ScriptedSender {
public:
    void Queue(Reply reply) {
        std::lock_guard lock(mutex_);
        queued_.push_back(std::move(reply));
    }
    void SetDefault(Reply reply) {
        std::lock_guard lock(mutex_);
        default_ = std::move(reply);
    }
    // Returns a copy, so callers can read it after the lock is released.
    std::vector<SentRequest> Requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::size_t Count() const {
        std::lock_guard lock(mutex_);
        return requests_.size();
    }
    // Call only after at least one request has been sent.
    SentRequest Last() const {
        std::lock_guard lock(mutex_);
        return requests_.back();
    }

    Sender AsSender() {
        return [this](RequestPtr request) {
            Reply reply;
            {
                // The request is logged and its reply chosen under a single lock; the response is
                // built after the lock is released.
                std::lock_guard lock(mutex_);
                requests_.push_back(Capture(*request));
                if (!queued_.empty()) {
                    reply = std::move(queued_.front());
                    queued_.pop_front();
                } else {
                    reply = default_;
                }
            }
            // 11 is HTTP/1.1 in Beast's version encoding, and the reply's plain number is cast to
            // Beast's status type.
            auto response = std::make_unique<Net::StringResponse>(static_cast<boost::beast::http::status>(reply.status), 11);
            if (!reply.reason.empty()) {
                response->reason(reply.reason);
            }
            response->body() = reply.body;
            return response;
        };
    }

private:
    mutable std::mutex mutex_;
    std::deque<Reply> queued_;
    Reply default_;
    std::vector<SentRequest> requests_;
};

}  // namespace Zembrix::Kzp::Tmgr::Fakes
