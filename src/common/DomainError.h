#pragma once
#include <string>

#include "common/Json.h"

namespace Zembrix::Kzp::Err {

// The structured error that travels to and from the task service. The error is
// the JSON document itself: "domain", "code", "reason", then "context" and
// "debug" in the order of their first use.
class DomainError : public rapidjson::Document {
public:
    DomainError(const std::string& domain, const std::string& code, const std::string& reason);
    // Note the order: code first. The reason is empty.
    DomainError(const std::string& code, const std::string& domain);

    DomainError(const DomainError& other);
    DomainError(DomainError&& other) noexcept;
    DomainError& operator=(const DomainError& other);
    DomainError& operator=(DomainError&& other) noexcept;
    ~DomainError() = default;

    using rapidjson::Document::AddMember;

    void AddContext(const std::string& name, const std::string& value);
    void AddDebug(const std::string& name, const std::string& value);
    // Appends name: value to the existing root member object `object`.
    void AddMember(const std::string& object, const std::string& name, const std::string& value);

    // Compact JSON text; empty when the root has no members.
    std::string ToString() const;

private:
    void AddTo(const char* object, const std::string& name, const std::string& value);
};

class AgentUnexpectedTermination : public DomainError {
public:
    AgentUnexpectedTermination(const std::string& errMsg, const std::string& debug);
};

class AgentRebootTermination : public DomainError {
public:
    AgentRebootTermination(const std::string& errMsg, const std::string& debug);
};

class RemInstInternalError : public DomainError {
public:
    RemInstInternalError(const std::string& errCode, const std::string& errMsg, const std::string& debug);
};

class RemInstLaunchServiceError : public DomainError {
public:
    RemInstLaunchServiceError(const std::string& resource, const std::string& errCode, const std::string& errMsg,
                              const std::string& troubleshooting, const std::string& debug);
};

class RemInstProcessInitiatedAlready : public DomainError {
public:
    RemInstProcessInitiatedAlready(const std::string& resource, const std::string& debug);
};

class RemInstStandbyTimeoutError : public DomainError {
public:
    explicit RemInstStandbyTimeoutError(const std::string& debug);
};

class RemInstOutsideMaintenanceWindow : public DomainError {
public:
    explicit RemInstOutsideMaintenanceWindow(const std::string& debug);
};

class RemInstStandbyTimeoutNoMaintWndError : public DomainError {
public:
    explicit RemInstStandbyTimeoutNoMaintWndError(const std::string& debug);
};

class RemInstStandbyTimeoutMaintWndError : public DomainError {
public:
    explicit RemInstStandbyTimeoutMaintWndError(const std::string& debug);
};

class Quindle2AnotherUpdateInProgress : public DomainError {
public:
    explicit Quindle2AnotherUpdateInProgress(const std::string& debug);
};

class PlatformInternalError : public DomainError {
public:
    PlatformInternalError(const std::string& endpoint, const std::string& errMsg, const std::string& serviceName,
                          const std::string& debug);
};

class CommunicationError : public DomainError {
public:
    CommunicationError(const std::string& endpoint, const std::string& serviceName, const std::string& debug);
};

}  // namespace Zembrix::Kzp::Err
