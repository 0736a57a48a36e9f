#pragma once
#include <string>
#include <utility>
#include <vector>

#include "common/Json.h"
#include "common/DomainError.h"
#include "tasks/TaskEnums.h"

namespace Zembrix::Kzp::Tmgr {

// The outcome of a task, an activity or a workflow.
struct ExecutionResult {
    ExecutionResult(ErrorCode code, Err::DomainError error, std::string payload)
        : code(code), error(std::move(error)), payload(std::move(payload)) {}

    ErrorCode code;
    Err::DomainError error;
    std::string payload;
};

// {"code","error","payload","warnings"}, compact. "error" only when the error
// has members, "payload" only when not empty (embedded as JSON when the text
// is one JSON value, else as a string), "warnings" only when there are any.
std::string CreateExecutionResultWithWarnJSON(const std::string& codeName, const Err::DomainError& error,
                                              const std::string& payload,
                                              const std::vector<Err::DomainError>& warnings);
std::string CreateExecutionResultJSON(const ExecutionResult& result);
std::string CreateExecutionResultWithWarnJSON(const ExecutionResult& result,
                                              const std::vector<Err::DomainError>& warnings);

// Readers; every failure is an exception, nothing is returned half-read.
ExecutionResult ParseExecutionResultJSON(const rapidjson::Value& value);
ExecutionResult ParseExecutionResultJSONStr(const std::string& text);
std::pair<ExecutionResult, std::vector<Err::DomainError>> ParseExecutionResultWithWarnJSONStr(const std::string& text);

// Compact JSON text of a value.
std::string ToCompactJson(const rapidjson::Value& value);

}  // namespace Zembrix::Kzp::Tmgr
