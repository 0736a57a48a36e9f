/*
 * Produces log text for exchanges. FormatRequest gives the method and target, and adds the body
 * only for an unencoded JSON or plain-text body whose endpoint is not excluded. FormatResponse
 * adds the status and a body cut to responseLogLimit. Each body goes through
 * RedactSensitiveValues, which scans quoted strings once: it masks the value after a sensitive key
 * and passes other strings through RedactUrlCredentials.
 */
#include "net/HTTPLogFormatter.h"

#include <cctype>
#include <unordered_set>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/UrlUtils.h"
#include "net/UriHelpers.h"

namespace Zembrix::Kzp::Net {

namespace http = boost::beast::http;

namespace {

// The mask keeps its own quotes, so a masked number or object still reads as a JSON string.
const char* const kMask = "\"***\"";

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool HasBody(const StringRequest& request) { return !request.body().empty(); }

// A buffer body counts as present only with both a data pointer and a non-zero size.
bool HasBody(const HttpRequest<HttpBufferBody>& request) {
    return request.body().data != nullptr && request.body().size != 0;
}

// Called only once the body is known to be logged: a buffer body may be an
// upload of any size, and its hex text is twice that.
std::string BodyText(const StringRequest& request) { return request.body(); }

std::string BodyText(const HttpRequest<HttpBufferBody>& request) {
    const auto& body = request.body();
    return Detail::ConvertBytesToHex(static_cast<const unsigned char*>(body.data), body.size);
}

}  // namespace

namespace Detail {

// The match is case-insensitive but otherwise exact: "Access_Token" matches "access_token", while
// "user_password" matches nothing.
bool IsSensitiveJsonKey(const std::string& name) {
    static const std::unordered_set<std::string> names{
        "secret",        "password",      "passwd",         "pwd",           "passphrase",       "token",
        "access_token",  "accesstoken",   "id_token",       "idtoken",       "refresh_token",    "refreshtoken",
        "api_key",       "apikey",        "client_secret",  "clientsecret",  "private_key",      "privatekey",
        "recoverykey",   "recovery_key",  "recoverykeys",   "recovery_keys", "recoverypassword", "recovery_password"};
    std::string lower = name;
    for (auto& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return names.count(lower) != 0;
}

std::string RedactSensitiveValues(const std::string& text, std::size_t limit) {
    std::string out;
    const std::size_t n = text.size();
    std::size_t pos = 0;
    // Stops once the output reaches limit; passing std::string::npos as limit means no cap.
    while (pos < n && out.size() < limit) {
        if (text[pos] != '"') {
            out.push_back(text[pos]);
            ++pos;
            continue;
        }
        // Finds the closing quote, stepping over each backslash and the character it escapes.
        std::size_t i = pos + 1;
        bool closed = false;
        while (i < n) {
            if (text[i] == '\\' && i + 1 < n) {
                i += 2;
                continue;
            }
            if (text[i] == '"') {
                closed = true;
                break;
            }
            ++i;
        }
        // For an unterminated string, the rest of the text is appended, clipped to the room left,
        // and scanning ends.
        if (!closed) {
            std::string rest(1, '"');
            rest += RedactUrlCredentials(text.substr(pos + 1));
            out.append(rest, 0, std::min(rest.size(), limit - out.size()));
            break;
        }
        const std::string content = text.substr(pos + 1, i - pos - 1);
        pos = i + 1;
        // Every string is tested as a key name, but only a following colon makes it a key;
        // ["password"] is copied through unchanged.
        const bool sensitive = IsSensitiveJsonKey(content);
        out.push_back('"');
        // A sensitive key name is kept as written, so the log still shows which member was masked.
        out += sensitive ? content : RedactUrlCredentials(content);
        out.push_back('"');
        if (!sensitive) {
            continue;
        }

        std::size_t j = pos;
        while (j < n && IsJsonSpace(text[j])) {
            ++j;
        }
        if (j >= n || text[j] != ':') {
            continue;
        }
        ++j;
        while (j < n && IsJsonSpace(text[j])) {
            ++j;
        }
        if (j >= n) {
            continue;
        }
        const std::size_t valueStart = j;
        std::size_t valueEnd = std::string::npos;
        const char first = text[j];
        // For a string value, its end is just past its closing quote; an unclosed value leaves
        // valueEnd at npos.
        if (first == '"') {
            for (std::size_t k = j + 1; k < n;) {
                if (text[k] == '\\') {
                    k += 2;
                    continue;
                }
                if (text[k] == '"') {
                    valueEnd = k + 1;
                    break;
                }
                ++k;
            }
        } else if (first == '{' || first == '[') {
            // Tracks nesting with a stack of expected closers and ignores brackets inside strings;
            // a mismatched closer stops the scan with valueEnd still npos.
            std::string closers;
            bool inString = false;
            for (std::size_t k = j; k < n;) {
                const char c = text[k];
                if (inString) {
                    if (c == '\\') {
                        k += 2;
                        continue;
                    }
                    if (c == '"') {
                        inString = false;
                    }
                    ++k;
                    continue;
                }
                if (c == '"') {
                    inString = true;
                } else if (c == '{') {
                    closers.push_back('}');
                } else if (c == '[') {
                    closers.push_back(']');
                } else if (c == '}' || c == ']') {
                    if (closers.empty() || closers.back() != c) {
                        break;
                    }
                    closers.pop_back();
                    if (closers.empty()) {
                        valueEnd = k + 1;
                        break;
                    }
                }
                ++k;
            }
        } else {
            // A bare scalar ends at a delimiter or whitespace; {"token": 42} becomes {"token":
            // "***"}.
            std::size_t k = j;
            while (k < n) {
                const char c = text[k];
                if (c == ',' || c == ']' || c == '}' || c == '\n' || c == '\r' || c == ' ' || c == '\t') {
                    break;
                }
                ++k;
            }
            const std::string token = text.substr(j, k - j);
            // null, true and false stay visible; pos still points just past the key, so the colon
            // and the literal are copied by the following loop passes.
            if (token == "null" || token == "true" || token == "false") {
                continue;
            }
            valueEnd = k;
        }
        // Copies the colon and whitespace between the key and its value exactly as they were.
        out.append(text, pos, valueStart - pos);
        out += kMask;
        // With no end found for the value, everything after the mask is dropped.
        if (valueEnd == std::string::npos) {
            break;
        }
        pos = valueEnd;
    }
    // A single append of a string or mask can overshoot limit, so the result is cut again here.
    if (out.size() > limit) {
        out.resize(limit);
    }
    return out;
}

}  // namespace Detail

EndpointComparator::EndpointComparator(std::vector<std::string> prefixes) : prefixes_(std::move(prefixes)) {}

// Drops the query and fragment and ensures a trailing slash, so the prefix "/api/v1/" matches
// "/api/v1" and "/api/v1?x=1" but not "/api/v10".
bool EndpointComparator::CompareEndpoints(std::string target) const {
    if (target.empty()) {
        return false;
    }
    const auto cut = target.find_first_of("?#");
    if (cut != std::string::npos) {
        target.resize(cut);
    }
    // A target such as "?a" is empty once cut and matches no prefix.
    if (target.empty()) {
        return false;
    }
    if (target.back() != '/') {
        target.push_back('/');
    }
    for (const auto& prefix : prefixes_) {
        if (prefix.size() <= target.size() && target.compare(0, prefix.size(), prefix) == 0) {
            return true;
        }
    }
    return false;
}

HTTPLogFormatter::HTTPLogFormatter(HTTPLoggingSettings settings)
    : responseFilter(std::move(settings.responseExcludes)),
      requestFilter(std::move(settings.requestExcludes)),
      responseLogLimit(settings.responseLogLimit) {}

// A body is logged only when it is present and carries no Content-Encoding, when its Content-Type
// is exactly application/json or text/plain (so "application/json; charset=utf-8" is left out),
// and when its target is not excluded. Request bodies are not length-capped.
template <class RequestBody>
std::string HTTPLogFormatter::FormatRequest(const HttpRequest<RequestBody>& request) const {
    const std::string target(request.target());
    std::string out = std::string(request.method_string()) + " " + target;
    if (!HasBody(request)) {
        return out;
    }
    const auto encoding = request.find(http::field::content_encoding);
    if (encoding != request.end() && !encoding->value().empty()) {
        return out;
    }
    const auto type = request.find(http::field::content_type);
    if (type == request.end() || (type->value() != "application/json" && type->value() != "text/plain")) {
        return out;
    }
    if (requestFilter.CompareEndpoints(target)) {
        return out;
    }
    out += '\n';
    out += Detail::RedactSensitiveValues(BodyText(request), std::string::npos);
    return out;
}

// Writes "METHOD target: status" and leaves out the body when it is empty or its target matches a
// response exclusion.
template <class RequestBody>
std::string HTTPLogFormatter::FormatResponse(const StringResponse& response,
                                             const HttpRequest<RequestBody>& request) const {
    const std::string target(request.target());
    std::string out =
        std::string(request.method_string()) + " " + target + ": " + std::to_string(response.result_int());
    if (response.body().empty() || responseFilter.CompareEndpoints(target)) {
        return out;
    }
    const std::string body = Detail::RedactSensitiveValues(response.body(), responseLogLimit);
    // With a limit of 0 the redacted body is empty, so no newline is added.
    if (!body.empty()) {
        out += '\n';
        out += body;
    }
    return out;
}

// These match the extern declarations in the header; no other body types are built.
template std::string HTTPLogFormatter::FormatRequest<HttpStringBody>(const StringRequest&) const;
template std::string HTTPLogFormatter::FormatRequest<HttpBufferBody>(const HttpRequest<HttpBufferBody>&) const;
template std::string HTTPLogFormatter::FormatResponse<HttpStringBody>(const StringResponse&,
                                                                      const StringRequest&) const;
template std::string HTTPLogFormatter::FormatResponse<HttpBufferBody>(const StringResponse&,
                                                                      const HttpRequest<HttpBufferBody>&) const;

}  // namespace Zembrix::Kzp::Net
