#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "modules/Module.h"
#include "update/UpdateStateManagerInterface.h"

namespace Zembrix::Kzp {
class SQLConnection;
}

namespace Zembrix::Kzp::RemInst {

// The update-state database: component states, the update-request queue and
// the dynamically installed components, in one SQLite file. The file is
// opened and its schema made ready on construction, so a database that
// cannot be used fails the module's creation, not a later operation.
//
// One connection serves every thread (SQLite's serialized mode). Writers take
// dbMutex_, which also keeps transactions from overlapping; readers take no
// lock and may see a writer's uncommitted rows.
class UpdateStateManager : public Module, public UpdateStateManagerInterface {
public:
    // Throws SQLException naming the file when it cannot be opened, is not a
    // database, fails its integrity check or its schema cannot be prepared.
    explicit UpdateStateManager(const std::string& path);
    ~UpdateStateManager() override;

    Components GetComponents() const override;
    void SetComponents(const Components& components) override;
    void CompleteUpdateRequestInProgress() override;
    std::optional<UpdateRequest> GetUpdateRequestInProgress() const override;
    using UpdateStateManagerInterface::EnqueueUpdateRequest;
    UpdateRequestEnqueueResult EnqueueUpdateRequest(const UpdateRequest& request,
                                                    const UpdateRequestEnqueueRules& rules) override;
    std::optional<UpdateRequest> DequeueUpdateRequest() override;
    std::optional<UpdateRequest> PeekUpdateRequest() const override;
    bool UpdateDynamicallyInstalledComponents(const UpdateRequest& request) override;
    std::set<std::string> GetDynamicallyInstalledComponents() const override;

    // The building blocks below take no lock: the locking operations call
    // them with dbMutex_ held.
    std::optional<UpdateRequest> GetUpdateRequest(const std::string& query) const;
    std::optional<UpdateRequest> GetLastEnqueuedUpdateRequest() const;
    bool IsQueueEmpty() const;
    bool IsFullUpdateRequestEnqueued() const;
    bool IsFullUpdateRequestInQueue() const;
    UpdateRequestEnqueueResult EnqueueFullUpdateRequest();
    UpdateRequestEnqueueResult EnqueueComponentsUpdateRequest(const UpdateRequest& request);
    UpdateRequest Consolidate(const UpdateRequest& request) const;
    void UpdateComponents(const Components& components);
    void DeleteOtherComponents(const Components& components);

private:
    void Open(const std::string& path);
    bool Exists(const std::string& query) const;
    void DeleteLastEnqueuedAgentRequest();
    void WriteRequest(const UpdateRequest& request);

    std::unique_ptr<SQLConnection> connection_;
    std::mutex dbMutex_;
};

// "update_state.sqlite" in the unit's working directory. Anchored there
// rather than in the current directory, which is "/" for the daemon.
std::string UpdateStateDatabasePath();

Module* CreateUpdateStateManager();

}  // namespace Zembrix::Kzp::RemInst
