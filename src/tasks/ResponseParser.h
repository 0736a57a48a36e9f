#pragma once
#include <memory>
#include <string>
#include <vector>

#include "common/Json.h"
#include "tasks/Activity.h"
#include "tasks/AssignedTask.h"
#include "tasks/Blocker.h"
#include "tasks/Heartbeat.h"
#include "tasks/Task.h"
#include "tasks/Workflow.h"

namespace Zembrix::Kzp::Tmgr {

class Service;

// The shared handle the service keeps of itself; std::bad_weak_ptr when the
// service is not held by shared ownership. Null for a null service.
std::shared_ptr<const Service> GetPtrToService(const Service* service);

// Reads the task service's answer bodies into records. Assigned tasks and
// activities it creates are bound to its service. Text readers throw
// std::runtime_error "Invalid json: <code>" on malformed JSON.
class ResponseParser {
public:
    explicit ResponseParser(const Service* service) : service_(service) {}

    std::unique_ptr<Task> ParseTaskJSON(const std::string& text) const;
    std::unique_ptr<Task> ParseTaskJSON(const rapidjson::Value& value) const;
    std::vector<std::unique_ptr<Task>> ParseTaskArrayJSON(const std::string& text) const;
    std::unique_ptr<Activity> ParseActivityJSON(const std::string& text) const;
    std::unique_ptr<Activity> ParseActivityJSON(const rapidjson::Value& value) const;
    std::vector<std::unique_ptr<Activity>> ParseActivityArrayJSON(const std::string& text) const;
    std::unique_ptr<Blocker> ParseBlockerJSON(const std::string& text) const;
    std::unique_ptr<Blocker> ParseBlockerJSON(const rapidjson::Value& value) const;
    std::unique_ptr<Workflow> ParseWorkflowJSON(const std::string& text) const;
    std::unique_ptr<Workflow> ParseWorkflowJSON(const rapidjson::Value& value) const;
    std::vector<std::unique_ptr<Workflow>> ParseWorkflowArrayJSON(const std::string& text) const;
    Heartbeat ParseHeartbeatJSON(const std::string& text) const;

    // Fills the record's execution result from the member "result", if any.
    void ParseExecutionResult(const rapidjson::Value& value, TaskBase& record) const;
    void ParseExecutionResult(const rapidjson::Value& value, Workflow& record) const;

private:
    const Service* service_;
};

}  // namespace Zembrix::Kzp::Tmgr
