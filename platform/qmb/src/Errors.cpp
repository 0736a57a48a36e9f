/*
 * Builds the library's error objects and its shared buffer and claim checks. MakeError copies each
 * text into its own new[] array, so that qmb_error_free can release each one with delete[].
 * PutText and TooSmall carry out the text getters' size protocol, and JudgeClaims turns the
 * callback's answers into a verdict.
 */
#include <cstring>

#include "Internal.h"

namespace Qmb::Detail {

namespace {

const char* Copy(const std::string& text) {
    auto* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

}  // namespace

qmb_error_t* MakeError(std::int32_t code, const std::string& message, const std::string& text1,
                       const std::string& text2, std::int32_t code2) {
    auto* error = new qmb_error_t{};
    error->code = code;
    error->code2 = code2;
    error->message = Copy(message);
    error->text1 = Copy(text1);
    error->text2 = Copy(text2);
    return error;
}

qmb_error_t* TooSmall(const std::string& text, std::size_t* needed) {
    // The size counts the terminating zero: a 10-character text needs 11 bytes, and code2 repeats
    // that number.
    const std::size_t required = text.size() + 1;
    if (needed != nullptr) {
        *needed = required;
    }
    return MakeError(QMB_ERR_BUFFER_TOO_SMALL, "buffer too small", {}, {}, static_cast<std::int32_t>(required));
}

qmb_error_t* PutText(const std::string& text, char* buffer, std::size_t size, std::size_t* needed) {
    // Checked first, because both the success path and the too-small path write to needed.
    if (needed == nullptr) {
        return MakeError(kInvalidArgument, "needed must not be null");
    }
    const std::size_t required = text.size() + 1;
    // A null buffer counts as too small, so a caller can pass null with size 0 just to learn the
    // size.
    if (buffer == nullptr || size < required) {
        return TooSmall(text, needed);
    }
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    *needed = required;
    return nullptr;
}

qmb_error_t* JudgeClaims(const std::vector<Fake::Claim>& claims, bool lenient, qmb_claim_callback callback,
                         void* context) {
    if (callback == nullptr) {
        return MakeError(kInvalidArgument, "callback must not be null");
    }
    // Every claim is offered, also after one was accepted: the caller may
    // collect them.
    bool accepted = false;
    for (const auto& claim : claims) {
        if (callback(claim.issuer.c_str(), claim.service.c_str(), claim.audience.c_str(), claim.role.c_str(),
                     context) != 0) {
            accepted = true;
        }
    }
    // Lenient mode succeeds even when every answer was zero; in strict mode an empty claim list
    // fails with QMB_ERR_NO_CLAIM.
    if (accepted || lenient) {
        return nullptr;
    }
    return MakeError(QMB_ERR_NO_CLAIM, "no claim of the token was accepted");
}

}  // namespace Qmb::Detail

extern "C" void qmb_error_free(qmb_error_t* error) {
    // Null is accepted, so a caller may free a success result without checking it.
    if (error == nullptr) {
        return;
    }
    delete[] error->message;
    delete[] error->text1;
    delete[] error->text2;
    delete error;
}
