#pragma once
// A TulvonProxy wired to the client library's in-process state and to a
// scripted loopback server that plays the agent core's HTTP API, in virtual
// time, inside a private working directory (the module's cache file is
// relative to it).
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <qmb/qmb_fake.h>

#include "HttpTestServer.h"
#include "HttpTestServerSocket.h"
#include "LogCapture.h"
#include "ScratchWorkingDirectory.h"
#include "VirtualWaitClock.h"
#include "agentcore/TulvonProxy.h"
#include "modules/ModuleDispatcher.h"
#include "modules/ModuleManager.h"

namespace Zembrix::Kzp::Test {

using Verb = boost::beast::http::verb;

inline std::uint16_t RefusedPort() {
    std::uint16_t port = 0;
    SocketUtil::CloseFd(SocketUtil::Listen("127.0.0.1", port, 1));
    return port;
}

inline HttpTestServer::Reply Json(unsigned status, std::string body) {
    HttpTestServer::Reply reply;
    reply.status = status;
    reply.reason = status == 200 ? "OK" : "Status";
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = std::move(body);
    return reply;
}

// The message without its "<function>()[<line>] " prefix.
inline std::string Text(const LogCapture::Entry& entry) {
    const auto pos = entry.message.find("] ");
    return pos == std::string::npos ? entry.message : entry.message.substr(pos + 2);
}


class ProxyTest : public ::testing::Test {
protected:
    explicit ProxyTest(VirtualWaitClock::Mode mode = VirtualWaitClock::Mode::Auto) : clock_(mode) {
        state_->serverLocation = "127.0.0.1:" + std::to_string(server_.Port());
        state_->authToken = "token-one";
        Qmb::Fake::Attach(state_);
    }
    ~ProxyTest() override { Qmb::Fake::Attach(nullptr); }

    ModuleDispatcher Dispatcher() { return ModuleDispatcher(manager_, proxy_.get()); }
    bool Initialize() { return proxy_->Initialize(Dispatcher()); }
    void Start() { proxy_->Start(Dispatcher()); }
    void InitializeOrFail() { ASSERT_TRUE(Initialize()); }

    std::size_t Calls(const std::string& function) const {
        std::lock_guard lock(state_->mutex);
        return static_cast<std::size_t>(std::count(state_->calls.begin(), state_->calls.end(), function));
    }
    template <typename F>
    void WithState(F change) {
        std::lock_guard lock(state_->mutex);
        change(*state_);
    }

    // Declared in the order of their dependencies: the proxy refers to the
    // manager, the clock and the working directory while it lives.
    ScratchWorkingDirectory directory_{"agentcore"};
    ScopedVirtualClock clock_;
    LogCapture log_;
    HttpTestServer server_;
    std::shared_ptr<Qmb::Fake::State> state_ = std::make_shared<Qmb::Fake::State>();
    ModuleManager manager_;
    std::unique_ptr<TulvonProxy> proxy_ = std::make_unique<TulvonProxy>();
};

}  // namespace Zembrix::Kzp::Test
