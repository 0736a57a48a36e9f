/*
 * Helpers shared by the controller tests: two role callbacks and a fixture that builds the
 * controller on a fake agent-core link. StartController registers the fake link before the
 * controller, seeds two tokens with claims and initializes the modules. Exchange and RequestText
 * then drive requests over real sockets, and Destroy tears the modules down at most once.
 */
#include "ControllerFixture.h"

#include "logger/Logger.h"
#include "modules/RegisterModule.h"
#include "rest/HTTPControllerInterface.h"

namespace Zembrix::Kzp::Test {

// Admits only the ynx_agent service's admin claim, which the fixture gives to "tok-admin".
bool AdminOnly(const Role::RoleInfo& claim) {
    return claim.service == "ynx_agent" && claim.role == "admin";
}

// Admits only an "agent" claim with an empty service, which the fixture gives to "tok-tulvon".
bool TulvonOnly(const Role::RoleInfo& claim) {
    return claim.service.empty() && claim.role == "agent";
}

void ControllerFixture::SetUp() {
    Logger::Get().SetSeverityLevel(trace);
}

void ControllerFixture::TearDown() {
    Destroy();
}

void ControllerFixture::StartController(const std::string& yaml) {
    config_ = std::make_unique<ConfigText>(yaml);
    // The fake link is registered before the controller, and proxy_ is set before initialization,
    // so tests can read Notified() even when initialization throws.
    proxy_ = &dynamic_cast<FakeTulvonProxy&>(
        *RegisterModule<>("TulvonProxy").Implements<TulvonProxyInterface>().CreateFromFunc<&CreateFakeTulvonProxy>());
    controller_ = &dynamic_cast<HTTPController&>(*RegisterModule<>("HTTPController")
                                                      .Implements<HTTPControllerInterface>()
                                                      .CreateFromFunc<&CreateHTTPController>());
    // Any other token, including an empty one, has no entry, so the fake refuses it.
    proxy_->SetClaims("tok-admin", {Role::RoleInfo("ynx_agent", "admin")});
    proxy_->SetClaims("tok-tulvon", {Role::RoleInfo("", "agent")});
    // Modules are initialized here; ControllerStart tests expect the listener and the readiness
    // report to come from this step.
    manager_.InitializeAllModules();
}

void ControllerFixture::Destroy() {
    // A test may call Destroy itself, and TearDown calls it again; the flag makes the second call
    // a no-op. The controller_ check skips tests whose start failed before the controller was
    // created.
    if (!destroyed_ && controller_) {
        destroyed_ = true;
        manager_.Destroy();
    }
}

Response ControllerFixture::Exchange(const std::string& bytes) {
    Client client(controller_->GetPort());
    client.Send(bytes);
    Response response;
    const auto ec = client.Read(response);
    EXPECT_FALSE(ec) << ec.message();
    return response;
}

std::string ControllerFixture::RequestText(const std::string& method, const std::string& target,
                                           const std::optional<std::string>& authorization, const std::string& body,
                                           const std::string& extraHeaders) {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (authorization) {
        text += "Authorization: " + *authorization + "\r\n";
    }
    // Content-Length is written only for a non-empty body, so a bodiless request has no length
    // header. Each extraHeaders line must end in CRLF, because the blank line is appended directly
    // after it.
    if (!body.empty()) {
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return text + extraHeaders + "\r\n" + body;
}

}  // namespace Zembrix::Kzp::Test
