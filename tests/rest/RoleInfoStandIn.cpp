// The role record's out-of-line members, for test builds made while the
// agent-core library is not part of the tree. CMake drops this file as soon
// as that library exists, so the real definitions always win.
#include <utility>

#include "agentcore/Roles.h"

namespace Zembrix::Kzp::Role {

RoleInfo::RoleInfo(const std::string& serviceName, const std::string& roleName)
    : service(serviceName), role(roleName) {}

RoleInfo::RoleInfo(std::string firstText, std::string serviceName, std::string thirdText, std::string roleName)
    : first(std::move(firstText)), service(std::move(serviceName)), third(std::move(thirdText)),
      role(std::move(roleName)) {}

RoleInfo::~RoleInfo() = default;

}  // namespace Zembrix::Kzp::Role
