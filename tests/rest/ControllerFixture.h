#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ConfigText.h"
#include "FakeTulvonProxy.h"
#include "ServerTestSupport.h"
#include "modules/ModuleManager.h"
#include "rest/HTTPController.h"

namespace Zembrix::Kzp::Test {

// The controller as the agent runs it: registered after a fake agent-core
// link, initialized by the module manager on 127.0.0.1 with a port the
// system assigns, torn down by the manager.
class ControllerFixture : public ::testing::Test {
protected:
    static constexpr const char* kBase = "/api/ynx-agent/v1";

    void SetUp() override;
    void TearDown() override;

    // Registers both modules and initializes them.
    void StartController(const std::string& yaml = "listen:\n  http: 127.0.0.1:0\n");
    // Tears the modules down (once); the controller is gone afterwards.
    void Destroy();

    // Sends raw request bytes on a new connection and reads one reply.
    Response Exchange(const std::string& bytes);
    // "<method> <target> HTTP/1.1" with an optional Authorization value and body.
    static std::string RequestText(const std::string& method, const std::string& target,
                                   const std::optional<std::string>& authorization = std::nullopt,
                                   const std::string& body = {}, const std::string& extraHeaders = {});

    std::unique_ptr<ConfigText> config_;
    ModuleManager manager_;
    FakeTulvonProxy* proxy_ = nullptr;
    HTTPController* controller_ = nullptr;
    bool destroyed_ = false;
};

// Claims the tests give tokens, and callbacks admitting each one alone.
bool AdminOnly(const Role::RoleInfo& claim);
bool TulvonOnly(const Role::RoleInfo& claim);

}  // namespace Zembrix::Kzp::Test
