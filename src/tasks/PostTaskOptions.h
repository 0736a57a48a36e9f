#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tasks/Task.h"

namespace Zembrix::Kzp {

// What a module hands the task manager to post a new task.
struct PostTaskOptions {
    std::string queue;  // with its prefixes as registered; empty: deduced from the type
    std::string type;
    std::string shard;
    std::unique_ptr<Tmgr::Policy> policy;
    std::int64_t workflowId = -1;
    std::string argument;  // JSON text
    std::map<std::string, std::string> objContextFields;  // values are JSON texts
    std::map<std::string, std::string> strContextFields;
    std::string startedByUser;
    bool isCloud = false;
    bool requireHandler = true;
    Tmgr::TaskBase::ProgressSettings progress;
    bool cancellable = true;
    std::uint64_t heartbeatInterval = 4294967295;
    std::optional<std::uint64_t> heartbeatIntervalOverride;
    std::uint64_t queueTimeout = 86400;
    std::uint64_t ackTimeout = 300;
    std::uint64_t execTimeout = 86400;
    std::uint64_t lifeTime = 0;
    bool sustainable = false;
    std::uint32_t maxAssignCount = 0;
};

}  // namespace Zembrix::Kzp
