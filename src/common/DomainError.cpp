/*
 * Builds structured error records as JSON documents. DomainError is itself a rapidjson Document
 * holding the string members domain, code and reason, plus optional "context" and "debug" objects
 * that collect name-to-text pairs. Each named subclass fixes the domain (all but one use
 * agentDomain), uses its own name as both code and reason, and fills context from its constructor
 * arguments through Fill. Copying deep-copies the whole tree, and ToString serializes it
 * compactly.
 */
#include "common/DomainError.h"

#include <initializer_list>
#include <stdexcept>
#include <utility>

#include "common/Json.h"

namespace Zembrix::Kzp::Err {
namespace {

constexpr const char* agentDomain = "YnxAgent";

// Copies the text into the document's allocator, so the value does not depend on the std::string's
// lifetime. The explicit length keeps embedded zero bytes.
rapidjson::Value Text(const std::string& text, rapidjson::Document::AllocatorType& allocator) {
    return rapidjson::Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

}  // namespace

DomainError::DomainError(const std::string& domain, const std::string& code, const std::string& reason) {
    SetObject();
    auto& allocator = GetAllocator();
    // The call is qualified with rapidjson::Document because DomainError declares its own
    // AddMember with string parameters, which hides the base overloads.
    rapidjson::Document::AddMember("domain", Text(domain, allocator), allocator);
    rapidjson::Document::AddMember("code", Text(code, allocator), allocator);
    rapidjson::Document::AddMember("reason", Text(reason, allocator), allocator);
}

// The argument order is code first, then domain; the reason is left empty.
DomainError::DomainError(const std::string& code, const std::string& domain) : DomainError(domain, code, "") {}

// Starts from an empty document with its own allocator and deep-copies the other's tree into it,
// so the two objects share no memory.
DomainError::DomainError(const DomainError& other) : rapidjson::Document() {
    CopyFrom(other, GetAllocator());
}

// The new object takes over the other's tree and allocator; the source is left null.
DomainError::DomainError(DomainError&& other) noexcept : rapidjson::Document(std::move(other)) {}

DomainError& DomainError::operator=(const DomainError& other) {
    if (this != &other) {
        // A fresh document, so the old allocator's memory goes with it.
        DomainError copy(other);
        rapidjson::Document::Swap(copy);
    }
    return *this;
}

DomainError& DomainError::operator=(DomainError&& other) noexcept {
    rapidjson::Document::operator=(std::move(other));
    return *this;
}

void DomainError::AddContext(const std::string& name, const std::string& value) { AddTo("context", name, value); }

void DomainError::AddDebug(const std::string& name, const std::string& value) { AddTo("debug", name, value); }

// Creates the named object on first use, and later calls append to it. Names are not checked for
// duplicates, so adding the same name twice leaves two members.
void DomainError::AddTo(const char* object, const std::string& name, const std::string& value) {
    if (!HasMember(object)) {
        // StringRef stores only the pointer, which outlives the document here because the callers
        // pass the literals "context" and "debug".
        rapidjson::Document::AddMember(rapidjson::StringRef(object), rapidjson::Value(rapidjson::kObjectType),
                                       GetAllocator());
    }
    AddMember(object, name, value);
}

void DomainError::AddMember(const std::string& object, const std::string& name, const std::string& value) {
    auto& allocator = GetAllocator();
    auto member = FindMember(rapidjson::StringRef(object.data(), object.size()));
    // Throws if the member is missing or holds something other than an object.
    if (member == MemberEnd() || !member->value.IsObject()) {
        throw std::logic_error("DomainError has no object member " + object);
    }
    member->value.AddMember(Text(name, allocator), Text(value, allocator), allocator);
}

std::string DomainError::ToString() const {
    // A moved-from error is null rather than an object, so it also yields an empty string instead
    // of "{}".
    if (!IsObject() || MemberCount() == 0) {
        return {};
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

namespace {

// Fills a subclass: code and reason alike, context members in order, then
// the debug text when there is one.
void Fill(DomainError& error, std::initializer_list<std::pair<const char*, const std::string*>> context,
          const std::string& debug) {
    // Every listed context value is added even when empty; with an empty list, no "context" object
    // is created.
    for (const auto& [name, value] : context) {
        error.AddContext(name, *value);
    }
    // The debug text goes under debug.errMsg, which is separate from any context errMsg; an empty
    // text adds no "debug" object.
    if (!debug.empty()) {
        error.AddDebug("errMsg", debug);
    }
}

}  // namespace

AgentUnexpectedTermination::AgentUnexpectedTermination(const std::string& errMsg, const std::string& debug)
    : DomainError(agentDomain, "AgentUnexpectedTermination", "AgentUnexpectedTermination") {
    Fill(*this, {{"errMsg", &errMsg}}, debug);
}

AgentRebootTermination::AgentRebootTermination(const std::string& errMsg, const std::string& debug)
    : DomainError(agentDomain, "AgentRebootTermination", "AgentRebootTermination") {
    Fill(*this, {{"errMsg", &errMsg}}, debug);
}

RemInstInternalError::RemInstInternalError(const std::string& errCode, const std::string& errMsg,
                                           const std::string& debug)
    : DomainError(agentDomain, "RemInstInternalError", "RemInstInternalError") {
    Fill(*this, {{"errCode", &errCode}, {"errMsg", &errMsg}}, debug);
}

// The context members appear in argument order: resource, errCode, errMsg, troubleshooting.
RemInstLaunchServiceError::RemInstLaunchServiceError(const std::string& resource, const std::string& errCode,
                                                     const std::string& errMsg, const std::string& troubleshooting,
                                                     const std::string& debug)
    : DomainError(agentDomain, "RemInstLaunchServiceError", "RemInstLaunchServiceError") {
    Fill(*this,
         {{"resource", &resource}, {"errCode", &errCode}, {"errMsg", &errMsg}, {"troubleshooting", &troubleshooting}},
         debug);
}

RemInstProcessInitiatedAlready::RemInstProcessInitiatedAlready(const std::string& resource, const std::string& debug)
    : DomainError(agentDomain, "RemInstProcessInitiatedAlready", "RemInstProcessInitiatedAlready") {
    Fill(*this, {{"resource", &resource}}, debug);
}

RemInstStandbyTimeoutError::RemInstStandbyTimeoutError(const std::string& debug)
    : DomainError(agentDomain, "RemInstStandbyTimeoutError", "RemInstStandbyTimeoutError") {
    Fill(*this, {}, debug);
}

RemInstOutsideMaintenanceWindow::RemInstOutsideMaintenanceWindow(const std::string& debug)
    : DomainError(agentDomain, "RemInstOutsideMaintenanceWindow", "RemInstOutsideMaintenanceWindow") {
    Fill(*this, {}, debug);
}

RemInstStandbyTimeoutNoMaintWndError::RemInstStandbyTimeoutNoMaintWndError(const std::string& debug)
    : DomainError(agentDomain, "RemInstStandbyTimeoutNoMaintWndError", "RemInstStandbyTimeoutNoMaintWndError") {
    Fill(*this, {}, debug);
}

RemInstStandbyTimeoutMaintWndError::RemInstStandbyTimeoutMaintWndError(const std::string& debug)
    : DomainError(agentDomain, "RemInstStandbyTimeoutMaintWndError", "RemInstStandbyTimeoutMaintWndError") {
    Fill(*this, {}, debug);
}

// This is the one subclass outside agentDomain.
Quindle2AnotherUpdateInProgress::Quindle2AnotherUpdateInProgress(const std::string& debug)
    : DomainError("Quindle2", "Quindle2AnotherUpdateInProgress", "Quindle2AnotherUpdateInProgress") {
    Fill(*this, {}, debug);
}

PlatformInternalError::PlatformInternalError(const std::string& endpoint, const std::string& errMsg,
                                             const std::string& serviceName, const std::string& debug)
    : DomainError(agentDomain, "PlatformInternalError", "PlatformInternalError") {
    // The context members follow argument order, so serviceName comes after errMsg, not after
    // endpoint as in CommunicationError.
    Fill(*this, {{"endpoint", &endpoint}, {"errMsg", &errMsg}, {"serviceName", &serviceName}}, debug);
}

CommunicationError::CommunicationError(const std::string& endpoint, const std::string& serviceName,
                                       const std::string& debug)
    : DomainError(agentDomain, "CommunicationError", "CommunicationError") {
    Fill(*this, {{"endpoint", &endpoint}, {"serviceName", &serviceName}}, debug);
}

}  // namespace Zembrix::Kzp::Err
