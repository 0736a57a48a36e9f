#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "net/HttpFwd.h"

namespace Zembrix::Kzp::Net {

struct HTTPLoggingSettings {
    std::vector<std::string> responseExcludes;
    std::vector<std::string> requestExcludes;
    std::size_t responseLogLimit = 10240;
};

// Decides whether a request target falls under one of a list of prefixes.
class EndpointComparator {
public:
    explicit EndpointComparator(std::vector<std::string> prefixes);
    bool CompareEndpoints(std::string target) const;

private:
    std::vector<std::string> prefixes_;
};

// Describes requests and responses for the exchange log, with credentials
// masked, excluded endpoints' bodies left out and response bodies cut.
class HTTPLogFormatter {
public:
    explicit HTTPLogFormatter(HTTPLoggingSettings settings);

    template <class RequestBody>
    std::string FormatRequest(const HttpRequest<RequestBody>& request) const;

    template <class RequestBody>
    std::string FormatResponse(const StringResponse& response, const HttpRequest<RequestBody>& request) const;

private:
    EndpointComparator responseFilter;
    EndpointComparator requestFilter;
    std::size_t responseLogLimit;
};

extern template std::string HTTPLogFormatter::FormatRequest<HttpStringBody>(const StringRequest&) const;
extern template std::string HTTPLogFormatter::FormatRequest<HttpBufferBody>(const HttpRequest<HttpBufferBody>&) const;
extern template std::string HTTPLogFormatter::FormatResponse<HttpStringBody>(const StringResponse&,
                                                                             const StringRequest&) const;
extern template std::string HTTPLogFormatter::FormatResponse<HttpBufferBody>(const StringResponse&,
                                                                             const HttpRequest<HttpBufferBody>&) const;

namespace Detail {

bool IsSensitiveJsonKey(const std::string& name);
// Masks the values of members with sensitive names in a JSON-like text, in
// one pass without parsing; the result holds at most `limit` characters.
std::string RedactSensitiveValues(const std::string& text, std::size_t limit);

}  // namespace Detail
}  // namespace Zembrix::Kzp::Net
