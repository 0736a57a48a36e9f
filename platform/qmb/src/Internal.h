// Pieces shared by the library's two backends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qmb/qmb.h"
#include "qmb/qmb_fake.h"

// The handle. The in-process backend needs nothing in it; the loopback
// backend keeps the agent core's address, read when the handle connects and
// again on every reconnect.
struct qmb_client {
    std::string host;
    std::uint16_t port = 0;
    int timeoutMs = 0;
};

namespace Qmb::Detail {

// Codes of this library beyond the ones the callers act on (qmb.h).
enum Code : std::int32_t {
    kInvalidArgument = 1,
    kUnreachable = 2,  // the agent core is down or not configured
    kNotFound = 3,
    kProtocol = 4,  // the agent core answered something this library cannot read
};

qmb_error_t* MakeError(std::int32_t code, const std::string& message, const std::string& text1 = {},
                       const std::string& text2 = {}, std::int32_t code2 = 0);

// The buffer protocol of the text getters.
qmb_error_t* PutText(const std::string& text, char* buffer, std::size_t size, std::size_t* needed);
// A scripted "buffer too small" for `text`: *needed says what the text takes.
qmb_error_t* TooSmall(const std::string& text, std::size_t* needed);

// Hands a line to the log function when `level` is within the configured level.
void Log(qmb_log_level level, const std::string& line);
// Hands a line to the log function whatever the level.
void LogAlways(const std::string& line);

std::string UnitName();

// The attached in-process state, or null.
std::shared_ptr<Fake::State> Attached();

// Every function of the header, for one backend.
namespace FakeBackend {
qmb_error_t* Configure(Fake::State& state, const char* function, const std::string& unitName, int logLevel,
                       int logFunctionSet);
qmb_error_t* Connect(Fake::State& state, qmb_client_t** out);
qmb_error_t* GetText(Fake::State& state, const char* function, const char* argument, char* buffer,
                     std::size_t size, std::size_t* needed);
qmb_error_t* Verify(Fake::State& state, const char* token, std::size_t length, qmb_claim_callback callback,
                    void* context);
qmb_error_t* Notify(Fake::State& state, const char* host, std::uint16_t port);
qmb_error_t* Reconnect(Fake::State& state);
qmb_error_t* Destroy(Fake::State& state, qmb_client_t* client);
}  // namespace FakeBackend

namespace LoopbackBackend {
qmb_error_t* Connect(qmb_client_t** out);
qmb_error_t* GetText(qmb_client_t* client, const char* function, const char* argument, char* buffer,
                     std::size_t size, std::size_t* needed);
qmb_error_t* Verify(qmb_client_t* client, const char* token, std::size_t length, qmb_claim_callback callback,
                    void* context);
qmb_error_t* Notify(qmb_client_t* client, const char* host, std::uint16_t port);
qmb_error_t* Reconnect(qmb_client_t* client);
}  // namespace LoopbackBackend

// Runs the callback over every claim; the verdict of a strict check.
qmb_error_t* JudgeClaims(const std::vector<Fake::Claim>& claims, bool lenient, qmb_claim_callback callback,
                         void* context);

}  // namespace Qmb::Detail
