#pragma once
#include <stdexcept>
#include <string>

namespace Zembrix::Kzp::Rest {

// Thrown by a route handler (or the controller) to answer with `code` and
// the message as the reply body.
class rest_error : public std::runtime_error {
public:
    rest_error(const std::string& message, int statusCode) : std::runtime_error(message), code(statusCode) {}

    int code;
};

class bad_request : public rest_error {
public:
    explicit bad_request(const std::string& message) : rest_error(message, 400) {}
};

class unauthorized : public rest_error {
public:
    explicit unauthorized(const std::string& message) : rest_error(message, 401) {}
};

class not_found : public rest_error {
public:
    explicit not_found(const std::string& message) : rest_error(message, 404) {}
};

class internal_error : public rest_error {
public:
    explicit internal_error(const std::string& message) : rest_error(message, 500) {}
};

}  // namespace Zembrix::Kzp::Rest
