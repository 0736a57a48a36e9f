/*
 * Rejects request-head texts holding CR, LF or NUL: the method, the target, and each field's name
 * and value.
 */
#include "net/HeaderSafety.h"

#include <stdexcept>
#include <string>

#include <boost/beast/http/message.hpp>

namespace Zembrix::Kzp::Net {

void RequireHeaderSafe(std::string_view text, const char* what) {
    // The explicit length of 3 keeps the NUL in the set; built from the bare literal, the view
    // would stop at that NUL.
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        throw std::invalid_argument(std::string(what) + " contains a line break or NUL character");
    }
}

void RequireSafeRequestHead(const boost::beast::http::header<true, HttpFields>& head) {
    RequireHeaderSafe(head.method_string(), "request method");
    RequireHeaderSafe(head.target(), "request target");
    for (const auto& field : head) {
        RequireHeaderSafe(field.name_string(), "field name");
        // The temporary string lives to the end of the full call, so its c_str stays valid inside
        // RequireHeaderSafe.
        RequireHeaderSafe(field.value(), ("value of field " + std::string(field.name_string())).c_str());
    }
}

}  // namespace Zembrix::Kzp::Net
