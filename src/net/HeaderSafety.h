#pragma once
// Guards for the texts that become part of an HTTP request head. A CR or LF
// in any of them would end a line early and let the text add lines of its
// own (header injection); a NUL cuts it short in some peers. Every road that
// writes a request checks it here before any connection opens.
#include <string_view>

#include "net/HttpFwd.h"

namespace boost::beast::http {
template <bool isRequest, class Fields>
class header;
}  // namespace boost::beast::http

namespace Zembrix::Kzp::Net {

// Throws std::invalid_argument "<what> contains a line break or NUL
// character" when `text` holds CR, LF or NUL.
void RequireHeaderSafe(std::string_view text, const char* what);

// Checks the method, the target and every field name and value of a request
// head. The message names the part, never the offending value, which may be
// a credential.
void RequireSafeRequestHead(const boost::beast::http::header<true, HttpFields>& head);

}  // namespace Zembrix::Kzp::Net
