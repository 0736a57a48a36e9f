#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <qmb/qmb.h>

namespace Qmb {

// A failure reported by the agent core's client library.
class Error : public std::exception {
public:
    explicit Error(const qmb_error_t& error);

    const char* what() const noexcept override { return message_.c_str(); }
    int Code() const noexcept { return code_; }
    int SecondCode() const noexcept { return secondCode_; }
    const std::string& FirstText() const noexcept { return firstText_; }
    const std::string& SecondText() const noexcept { return secondText_; }

private:
    int code_;
    std::string message_;
    std::string firstText_;
    std::string secondText_;
    int secondCode_;
};

namespace Detail {

struct ErrorDeleter {
    void operator()(qmb_error_t* error) const noexcept { qmb_error_free(error); }
};
using ErrorPtr = std::unique_ptr<qmb_error_t, ErrorDeleter>;

// Releases `error`; raises it as Qmb::Error unless it is null or has code 0.
void ThrowIfError(qmb_error_t* error);

using TextGetter = std::function<qmb_error_t*(char* buffer, std::size_t size, std::size_t* needed)>;

// Runs the library's text protocol: one call with a buffer of `InitialSize`
// bytes and, when the library answers "buffer too small", one more call with
// a buffer of the size it asked for.
template <typename Text, std::size_t InitialSize>
Text ToBuffer(const TextGetter& getter);

extern template std::string ToBuffer<std::string, 1024>(const TextGetter& getter);

}  // namespace Detail

// Hands every line the library logs to `function`. The function is kept for
// the rest of the process: the library may call it from any thread at any time.
void SetLogFunction(std::function<void(const std::string&)> function);

// The connection to the agent core; destroys the library's handle with it.
class Client {
public:
    using ClaimCallback =
        std::function<bool(const std::string&, const std::string&, const std::string&, const std::string&)>;

    explicit Client(qmb_client_t* handle) : handle_(handle) {}

    qmb_client_t* Get() const noexcept { return handle_.get(); }

    // Asks the library to check `token`, presenting each of its role claims
    // to `callback`; returns the library's own result, unreleased.
    qmb_error_t* VerifyAuthToken(const std::string& token, const ClaimCallback& callback) const;

private:
    struct Deleter {
        void operator()(qmb_client_t* handle) const noexcept;
    };
    std::unique_ptr<qmb_client_t, Deleter> handle_;
};

}  // namespace Qmb
