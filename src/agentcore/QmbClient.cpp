#include "agentcore/QmbClient.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

namespace Qmb {
namespace {

std::string TextOrEmpty(const char* text) { return text ? std::string(text) : std::string(); }

// A library that asks for more than this is broken, not short of room; no
// text it hands the agent (tokens, ids, locations) comes near it.
constexpr std::size_t kMaxTextSize = 1024 * 1024;

// The library reports the text's length including its zero; a value outside
// the buffer would read past it or underflow the length.
std::size_t TextLength(std::size_t needed, std::size_t size) { return std::clamp<std::size_t>(needed, 1, size) - 1; }

// Exceptions must not unwind through the library's C frames.
void LogTrampoline(const char* line, void* context) noexcept {
    try {
        const auto& function = *static_cast<const std::function<void(const std::string&)>*>(context);
        function(TextOrEmpty(line));
    } catch (...) {
    }
}

// A callback that fails refuses the claim.
int ClaimTrampoline(const char* first, const char* service, const char* third, const char* role,
                    void* context) noexcept {
    try {
        const auto& callback = *static_cast<const Client::ClaimCallback*>(context);
        return callback(TextOrEmpty(first), TextOrEmpty(service), TextOrEmpty(third), TextOrEmpty(role)) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

}  // namespace

Error::Error(const qmb_error_t& error)
    : code_(error.code),
      message_(TextOrEmpty(error.message)),
      firstText_(TextOrEmpty(error.text1)),
      secondText_(TextOrEmpty(error.text2)),
      secondCode_(error.code2) {}

namespace Detail {

void ThrowIfError(qmb_error_t* raw) {
    const ErrorPtr error(raw);
    if (!error || error->code == 0) {
        return;
    }
    throw Error(*error);
}

template <typename Text, std::size_t InitialSize>
Text ToBuffer(const TextGetter& getter) {
    std::vector<char> buffer(InitialSize);
    std::size_t needed = 0;
    ErrorPtr error(getter(buffer.data(), buffer.size(), &needed));
    if (error && error->code == QMB_ERR_BUFFER_TOO_SMALL) {
        error.reset();
        if (needed == 0 || needed > kMaxTextSize) {
            qmb_error_t tooLarge{QMB_ERR_BUFFER_TOO_SMALL, 0, "client library asked for an unusable buffer size",
                                 nullptr, nullptr};
            throw Error(tooLarge);
        }
        buffer.assign(needed, '\0');
        needed = 0;
        ThrowIfError(getter(buffer.data(), buffer.size(), &needed));
    } else {
        ThrowIfError(error.release());
    }
    return Text(buffer.data(), TextLength(needed, buffer.size()));
}

template std::string ToBuffer<std::string, 1024>(const TextGetter& getter);

}  // namespace Detail

void SetLogFunction(std::function<void(const std::string&)> function) {
    // Every function handed out stays alive (and reachable) until the process
    // ends, since the library may still call an earlier one.
    static std::mutex mutex;
    static std::deque<std::function<void(const std::string&)>> functions;
    std::function<void(const std::string&)>* context = nullptr;
    {
        std::lock_guard lock(mutex);
        context = &functions.emplace_back(std::move(function));
    }
    Detail::ThrowIfError(qmb_set_log_function(&LogTrampoline, context));
}

qmb_error_t* Client::VerifyAuthToken(const std::string& token, const ClaimCallback& callback) const {
    return qmb_client_verify_auth_token(handle_.get(), token.data(), token.size(), &ClaimTrampoline,
                                        const_cast<ClaimCallback*>(&callback));
}

void Client::Deleter::operator()(qmb_client_t* handle) const noexcept {
    Detail::ErrorPtr ignored(qmb_client_destroy(handle));
}

}  // namespace Qmb
