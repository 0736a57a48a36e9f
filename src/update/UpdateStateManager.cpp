/*
 * Keeps the update queue, the component list and the dynamically installed names in an SQLite
 * file, and carries out the controller's queue operations on it. Each request is a row of
 * update_queue, and its per-component actions are rows of update_queue_component; a full update
 * has only its queue row. Enqueue, complete, set-components and dynamic marking hold dbMutex_,
 * while dequeue only tries that lock. Multi-row writes run in a transaction. An agent's components
 * request is merged with the agent's last waiting request, pruned against the component table and
 * the request in progress, and then stored as one row. User requests are stored as given and are
 * started before agent requests.
 */
#include "update/UpdateStateManager.h"

#include <stdexcept>

#include <boost/filesystem/path.hpp>

#include "common/SQLite.h"
#include "configuration/Layout.h"
#include "configuration/UnitInfo.h"
#include "logger/Log.h"
#include "logger/ScopeTracer.h"
#include "update/StringConversions.h"

namespace Zembrix::Kzp::RemInst {
namespace {

const char* const kChannel = "UpdateStateManager";
const char* const kDatabaseFileName = "update_state.sqlite";
const char* const kBusyTimeout = "PRAGMA busy_timeout = 5000;";

// String values are written as single-quoted literals; every value that
// comes from a caller is bound.
const char* const kCreateComponent = R"(CREATE TABLE IF NOT EXISTS component(
    name TEXT NOT NULL PRIMARY KEY,
    state TEXT NOT NULL
);)";

// A file created without the requester column gets it from kAddRequester in Open. The 'agent'
// default makes older rows read as agent requests.
const char* const kCreateUpdateQueue = R"(CREATE TABLE IF NOT EXISTS update_queue(
    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    state TEXT NOT NULL,
    type TEXT NOT NULL,
    requester TEXT NOT NULL DEFAULT 'agent'
);)";

// The cascade takes effect only because Open turns foreign-key support on. The composite key
// allows one action per component in each request.
const char* const kCreateUpdateQueueComponent = R"(CREATE TABLE IF NOT EXISTS update_queue_component(
    request_id INTEGER NOT NULL,
    component_name TEXT NOT NULL,
    action TEXT NOT NULL,
    FOREIGN KEY(request_id) REFERENCES update_queue(id) ON DELETE CASCADE,
    PRIMARY KEY(request_id, component_name)
);)";

const char* const kCreateDynamicallyInstalled = R"(CREATE TABLE IF NOT EXISTS dynamically_installed_components(
    component_name TEXT NOT NULL PRIMARY KEY
);)";

// Full updates have no component rows, so every component delete also takes
// every full update with it. The queue relies on recursive triggers staying
// off: INSERT OR REPLACE of a component must not fire this trigger.
const char* const kCreateTrigger = R"(CREATE TRIGGER IF NOT EXISTS cleanup_update_queue_after_component_delete
    AFTER DELETE
    ON component FOR EACH ROW
BEGIN
    DELETE FROM update_queue_component WHERE component_name = OLD.name;
    DELETE FROM update_queue WHERE id NOT IN (
        SELECT DISTINCT request_id from update_queue_component
    );
END;)";

const char* const kAddRequester =
    "ALTER TABLE update_queue ADD COLUMN requester TEXT NOT NULL DEFAULT 'agent';";

// Any component named by a queued action is shown as 'uninstalling' if it is installed, and
// otherwise as 'installing', whatever the direction of the action. For example, an installed 'a'
// with a queued install still reads as 'uninstalling'. DISTINCT merges the identical rows produced
// when a component appears in several requests.
const char* const kSelectComponents = R"(SELECT DISTINCT C.name,
CASE
    WHEN UQC.component_name IS NULL
    THEN C.state
    ELSE CASE
        WHEN C.state == 'installed'
        THEN 'uninstalling'
        ELSE 'installing'
    END
END AS state
FROM component C LEFT JOIN update_queue_component UQC
ON C.name = UQC.component_name;)";

// The LEFT JOIN lets a full update with no component rows still yield one row, whose name and
// action columns are NULL.
#define KZP_SELECT_REQUEST                                                                                \
    "SELECT update_queue.type, update_queue_component.component_name, update_queue_component.action\n" \
    "FROM update_queue LEFT JOIN update_queue_component ON update_queue.id = update_queue_component.request_id\n"

const char* const kSelectInProgress = KZP_SELECT_REQUEST "WHERE update_queue.state = 'in_progress';";

// The agent's newest waiting request is the one with the highest id. It is the only agent request
// that consolidation merges into.
const char* const kSelectLastEnqueuedAgent = KZP_SELECT_REQUEST R"(WHERE update_queue.id = (
    SELECT id FROM update_queue
    WHERE state = 'enqueued' AND requester = 'agent'
    ORDER BY id DESC LIMIT 1
);)";

// The oldest waiting user request has the lowest id, and it is the one that PeekUpdateRequest
// prefers.
const char* const kSelectFirstEnqueuedUser = KZP_SELECT_REQUEST R"(WHERE update_queue.id = (
    SELECT id FROM update_queue
    WHERE state = 'enqueued' AND requester = 'user'
    ORDER BY id ASC LIMIT 1
);)";

const char* const kSelectFirstEnqueued = KZP_SELECT_REQUEST R"(WHERE update_queue.id = (
    SELECT id FROM update_queue
    WHERE state = 'enqueued'
    ORDER BY id ASC LIMIT 1
);)";

#undef KZP_SELECT_REQUEST

// Each EXISTS query returns exactly one row holding 0 or 1, which Exists reads.
const char* const kAnyRequest = "SELECT EXISTS(SELECT * FROM update_queue);";
const char* const kFullUpdateEnqueued =
    "SELECT EXISTS(SELECT * FROM update_queue WHERE type = 'full_update' AND state = 'enqueued');";
const char* const kFullUpdateInQueue = "SELECT EXISTS(SELECT * FROM update_queue WHERE type = 'full_update');";
const char* const kSelectDynamicallyInstalled = "SELECT component_name FROM dynamically_installed_components;";

const char* const kStoreComponent = "INSERT OR REPLACE INTO component (name, state) VALUES (?, ?);";
// Placeholders and the closing parenthesis are appended in DeleteOtherComponents, one placeholder
// for each component kept.
const char* const kDeleteOtherComponentsHead = "DELETE from component WHERE name NOT IN(";
// Every new request starts as 'enqueued'. Only the dequeue statements move a request to
// 'in_progress'.
const char* const kInsertRequest = "INSERT INTO update_queue (state, type, requester) VALUES ('enqueued', ?, ?);";
const char* const kInsertRequestComponent =
    "INSERT INTO update_queue_component (request_id, component_name, action) VALUES (?, ?, ?);";

// Deleting the queue row also removes its component rows through the cascade. The statement is a
// no-op when no agent request is waiting.
const char* const kDeleteLastEnqueuedAgent = R"(DELETE FROM update_queue
WHERE id = (
    SELECT id FROM update_queue
    WHERE state = 'enqueued' AND requester = 'agent'
    ORDER BY id DESC LIMIT 1
);)";

const char* const kDeleteInProgress = "DELETE FROM update_queue WHERE state = 'in_progress';";

// MIN(id) is taken over all user rows, and the outer condition then requires that row to be
// waiting, so at most one row changes. Changes() reports whether it matched.
const char* const kStartFirstUser = R"(UPDATE update_queue
SET state = 'in_progress'
WHERE state = 'enqueued' AND
id = (SELECT MIN(id) FROM update_queue WHERE requester = 'user');)";

const char* const kStartFirst = R"(UPDATE update_queue
SET state = 'in_progress'
WHERE state = 'enqueued' AND
id = (SELECT MIN(id) FROM update_queue);)";

// REPLACE makes marking the same name twice a no-op.
const char* const kMarkDynamic = "INSERT OR REPLACE INTO dynamically_installed_components (component_name) VALUES (?);";
const char* const kUnmarkDynamic = "DELETE FROM dynamically_installed_components WHERE component_name = ?;";

const char* const kInstall = "install";
const char* const kUninstall = "uninstall";

// Ignores type, so callers apply it only to components requests.
bool IsEmpty(const UpdateRequest& request) { return request.ToInstall.empty() && request.ToUninstall.empty(); }

}  // namespace

UpdateStateManager::UpdateStateManager(const std::string& path) {
    ScopeTracer tracer(trace, "UpdateStateManager()", kChannel);
    try {
        // If any step of Open fails, the connection is dropped and the error is rethrown with the
        // path and the original code. A caller therefore never gets a half-opened manager.
        Open(path);
    } catch (const SQLException& e) {
        connection_.reset();
        const std::string message = "Cannot use the update-state database \"" + path + "\": " + e.what();
        KZP_LOG(kChannel, error) << message;
        throw SQLException(message.c_str(), e.code);
    }
}

UpdateStateManager::~UpdateStateManager() = default;

void UpdateStateManager::Open(const std::string& path) {
    connection_ = std::make_unique<SQLConnection>(path, false);
    // Units that run side by side as the same unit share the file; without a
    // busy timeout the second one's start fails at once on the first's lock.
    connection_->ExecuteStatement(kBusyTimeout);
    // Needed for the ON DELETE CASCADE of update_queue_component to work.
    connection_->SetForeignKeysSupport("ON");

    // Opening is lazy and CREATE ... IF NOT EXISTS reads only the schema, so
    // without this check a damaged file could start with its queue lost.
    auto check = connection_->CreateStatement("PRAGMA quick_check;");
    // A healthy file yields a single "ok" row; otherwise one row is returned per problem, and the
    // first such row throws.
    while (check->Step()) {
        const std::string line = check->GetText(0);
        if (line != "ok") {
            throw SQLException(("database integrity check failed: " + line).c_str(), 11 /* SQLITE_CORRUPT */);
        }
    }
    check.reset();

    connection_->ExecuteStatement(kCreateComponent);
    connection_->ExecuteStatement(kCreateUpdateQueue);
    connection_->ExecuteStatement(kCreateUpdateQueueComponent);
    connection_->ExecuteStatement(kCreateDynamicallyInstalled);
    connection_->ExecuteStatement(kCreateTrigger);

    // TableInfo's text is searched for the column name. The check runs after the CREATE
    // statements, so the table always exists by then.
    if (connection_->TableInfo("update_queue").find("requester") == std::string::npos) {
        connection_->ExecuteStatement(kAddRequester);
    }

    for (const char* table : {"component", "update_queue", "update_queue_component", "dynamically_installed_components"}) {
        KZP_LOG(kChannel, debug) << connection_->TableInfo(table);
    }
}

// --- Reads -------------------------------------------------------------------

Components UpdateStateManager::GetComponents() const {
    // States come from kSelectComponents, so queued components appear as installing or
    // uninstalling rather than with their stored state.
    ScopeTracer tracer(trace, "GetComponents()", kChannel);
    Components components;
    auto statement = connection_->CreateStatement(kSelectComponents);
    while (statement->Step()) {
        components.insert(Component{statement->GetText(0), ComponentStateFromString(statement->GetText(1))});
    }
    return components;
}

// Builds one request from the joined rows, with the type read from the first row. A full update
// stops at that first row, whose component columns are NULL. The query selects no requester, so
// every request returned here is marked agent. No rows gives nullopt, and an action that is
// neither install nor uninstall throws std::logic_error.
std::optional<UpdateRequest> UpdateStateManager::GetUpdateRequest(const std::string& query) const {
    ScopeTracer tracer(trace, "GetUpdateRequest()", kChannel);
    std::optional<UpdateRequest> request;
    auto statement = connection_->CreateStatement(query);
    while (statement->Step()) {
        if (!request) {
            request.emplace();
            request->type = UpdateRequestTypeFromString(statement->GetText(0));
            request->requester = UpdateRequest::Requester::agent;
            if (request->type == UpdateRequest::Type::full_update) {
                break;
            }
        }
        const std::string name = statement->GetText(1);
        const std::string action = statement->GetText(2);
        if (action == kInstall) {
            request->ToInstall.insert(name);
        } else if (action == kUninstall) {
            request->ToUninstall.insert(name);
        } else {
            throw std::logic_error("Unknown action " + action + " for component " + name);
        }
    }
    return request;
}

std::optional<UpdateRequest> UpdateStateManager::GetUpdateRequestInProgress() const {
    ScopeTracer tracer(trace, "GetUpdateRequestInProgress()", kChannel);
    return GetUpdateRequest(kSelectInProgress);
}

std::optional<UpdateRequest> UpdateStateManager::GetLastEnqueuedUpdateRequest() const {
    ScopeTracer tracer(trace, "GetLastEnqueuedUpdateRequest()", kChannel);
    return GetUpdateRequest(kSelectLastEnqueuedAgent);
}

std::optional<UpdateRequest> UpdateStateManager::PeekUpdateRequest() const {
    ScopeTracer tracer(trace, "PeekUpdateRequest()", kChannel);
    // Only reads, changing no state. For example, with a waiting agent request 1 and user request
    // 2, the peek returns request 2.
    if (auto request = GetUpdateRequest(kSelectFirstEnqueuedUser)) {
        return request;
    }
    return GetUpdateRequest(kSelectFirstEnqueued);
}

bool UpdateStateManager::Exists(const std::string& query) const {
    auto statement = connection_->CreateStatement(query);
    // An empty result counts as false.
    return statement->Step() && statement->GetInt(0) != 0;
}

bool UpdateStateManager::IsQueueEmpty() const {
    ScopeTracer tracer(trace, "IsQueueEmpty()", kChannel);
    return !Exists(kAnyRequest);
}

bool UpdateStateManager::IsFullUpdateRequestEnqueued() const {
    ScopeTracer tracer(trace, "IsFullUpdateRequestEnqueued()", kChannel);
    return Exists(kFullUpdateEnqueued);
}

bool UpdateStateManager::IsFullUpdateRequestInQueue() const {
    ScopeTracer tracer(trace, "IsFullUpdateRequestInQueue()", kChannel);
    return Exists(kFullUpdateInQueue);
}

// Reads without taking dbMutex_.
std::set<std::string> UpdateStateManager::GetDynamicallyInstalledComponents() const {
    std::set<std::string> names;
    auto statement = connection_->CreateStatement(kSelectDynamicallyInstalled);
    while (statement->Step()) {
        names.insert(statement->GetText(0));
    }
    return names;
}

// --- Queue -------------------------------------------------------------------

UpdateRequestEnqueueResult UpdateStateManager::EnqueueUpdateRequest(const UpdateRequest& request,
                                                                    const UpdateRequestEnqueueRules& rules) {
    // The rule check and the write happen under the same lock, so no other enqueue can slip
    // between them. not_allowed is returned if any row exists, including a request in progress.
    // The transaction keeps consolidation's delete and rewrite together.
    ScopeTracer tracer(trace, "EnqueueUpdateRequest()", kChannel);
    KZP_LOG(kChannel, info) << "Enqueuing update request: " << request;
    KZP_LOG(kChannel, info) << "Enqueue rules: " << rules;

    std::lock_guard lock(dbMutex_);
    if (rules.EnqueueOnlyIfQueueIsEmpty && !IsQueueEmpty()) {
        KZP_LOG(kChannel, info) << "Request is not accepted because queue is not empty";
        return UpdateRequestEnqueueResult::not_allowed;
    }
    UpdateRequestEnqueueResult result = UpdateRequestEnqueueResult::accepted;
    connection_->ExecuteInTransaction([&] {
        result = request.type == UpdateRequest::Type::full_update ? EnqueueFullUpdateRequest()
                                                                   : EnqueueComponentsUpdateRequest(request);
    });
    KZP_LOG(kChannel, info) << "Result: " << result;
    return result;
}

// Only a waiting full update counts as a duplicate. With a full update in progress and none
// waiting, a new row is written and accepted is returned.
UpdateRequestEnqueueResult UpdateStateManager::EnqueueFullUpdateRequest() {
    ScopeTracer tracer(trace, "EnqueueFullUpdateRequest()", kChannel);
    if (IsFullUpdateRequestEnqueued()) {
        KZP_LOG(kChannel, info) << "Queue already contains enqueued full update request";
        return UpdateRequestEnqueueResult::accepted_copy;
    }
    UpdateRequest full;
    full.type = UpdateRequest::Type::full_update;
    full.requester = UpdateRequest::Requester::agent;
    WriteRequest(full);
    return UpdateRequestEnqueueResult::accepted;
}

UpdateRequestEnqueueResult UpdateStateManager::EnqueueComponentsUpdateRequest(const UpdateRequest& request) {
    ScopeTracer tracer(trace, "EnqueueComponentsUpdateRequest()", kChannel);
    // Order of checks: an empty request is up_to_date; a user request is written as given without
    // conflict checks; an agent request yields full_update_conflict, leaving the queue untouched,
    // while any full update is waiting or running.
    if (IsEmpty(request)) {
        return UpdateRequestEnqueueResult::up_to_date;
    }
    if (request.requester == UpdateRequest::Requester::user) {
        WriteRequest(request);
        return UpdateRequestEnqueueResult::accepted;
    }
    if (IsFullUpdateRequestInQueue()) {
        return UpdateRequestEnqueueResult::full_update_conflict;
    }

    const UpdateRequest consolidated = Consolidate(request);
    if (consolidated.type == request.type && consolidated.ToInstall == request.ToInstall &&
        consolidated.ToUninstall == request.ToUninstall) {
        KZP_LOG(kChannel, info) << "Request is not changed after consolidation.";
    } else {
        KZP_LOG(kChannel, info) << "Request after consolidation: " << consolidated;
    }

    // The waiting request of the agent has been united into `consolidated`.
    DeleteLastEnqueuedAgentRequest();

    // If consolidation removed everything, the deleted agent request is not rewritten, since its
    // content was merged and then pruned away. The result is accepted if the running request
    // covers part of this one. For example, installing {a} while install {a} is in progress gives
    // accepted, while installing an already installed 'a' with nothing running gives up_to_date.
    if (IsEmpty(consolidated)) {
        const auto inProgress = GetUpdateRequestInProgress();
        return inProgress && inProgress->Intersects(request) ? UpdateRequestEnqueueResult::accepted
                                                             : UpdateRequestEnqueueResult::up_to_date;
    }
    WriteRequest(consolidated);
    return UpdateRequestEnqueueResult::accepted;
}

// User requests bypass consolidation. For agent requests the order matters: merge first, then
// cancel pairs, then drop no-ops, then drop unknown names, then remove what is already running.
UpdateRequest UpdateStateManager::Consolidate(const UpdateRequest& request) const {
    ScopeTracer tracer(trace, "Consolidate()", kChannel);
    if (request.requester == UpdateRequest::Requester::user) {
        return request;
    }
    UpdateRequest result = request;

    if (const auto last = GetLastEnqueuedUpdateRequest()) {
        KZP_LOG(kChannel, debug) << "Unite with last enqueued update request: " << *last;
        result.Union(*last);
    }

    // A name asked to be both installed and uninstalled drops out of both sets. For example, a
    // waiting install {a} plus a new uninstall {a} leaves nothing.
    std::set<std::string> both;
    for (const std::string& name : result.ToInstall) {
        if (result.ToUninstall.count(name) != 0) {
            both.insert(name);
        }
    }
    for (const std::string& name : both) {
        KZP_LOG(kChannel, debug) << "Both installation and uninstallation is requested for component: " << name
                                 << ". Collapsing it.";
        result.ToInstall.erase(name);
        result.ToUninstall.erase(name);
    }

    // The last agent request's rows are still in the table at this point, so components it names
    // read as installing or uninstalling and are not pruned by state here.
    const Components view = GetComponents();
    for (const Component& component : view) {
        if (component.state == ComponentState::installed && result.ToInstall.count(component.name) != 0) {
            KZP_LOG(kChannel, debug) << "Component " << component.name
                                     << " is installed, but there is installation request for it. Ignoring this "
                                        "request.";
            result.ToInstall.erase(component.name);
        } else if (component.state == ComponentState::not_installed &&
                   result.ToUninstall.count(component.name) != 0) {
            KZP_LOG(kChannel, debug) << "Component " << component.name
                                     << " is not installed, but there is uninstallation request for it. Ignoring "
                                        "this request.";
            result.ToUninstall.erase(component.name);
        }
    }

    // Any name missing from the component table is dropped from both sets.
    const auto unknown = [&view](const std::string& name) { return view.count(Component{name, {}}) == 0; };
    for (auto it = result.ToUninstall.begin(); it != result.ToUninstall.end();) {
        if (unknown(*it)) {
            KZP_LOG(kChannel, warning) << "Component " << *it
                                       << " is not known to the system (not reported by product_info). Ignoring "
                                          "uninstallation request.";
            it = result.ToUninstall.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = result.ToInstall.begin(); it != result.ToInstall.end();) {
        if (unknown(*it)) {
            KZP_LOG(kChannel, warning) << "Component " << *it
                                       << " is not known to the system (not reported by product_info). Ignoring "
                                          "installation request.";
            it = result.ToInstall.erase(it);
        } else {
            ++it;
        }
    }

    if (const auto inProgress = GetUpdateRequestInProgress()) {
        KZP_LOG(kChannel, debug) << "Removing intersection with update request currently in progress: "
                                 << *inProgress;
        // Per the header, a name is removed only from the set of the same action as the running
        // request.
        result.RemoveIntersection(*inProgress);
    }
    return result;
}

void UpdateStateManager::DeleteLastEnqueuedAgentRequest() { connection_->ExecuteStatement(kDeleteLastEnqueuedAgent); }

void UpdateStateManager::WriteRequest(const UpdateRequest& request) {
    auto insert = connection_->CreateStatement(kInsertRequest);
    insert->Binder() << ToString(request.type) << ToString(request.requester);
    insert->StepAndReset();
    // Read right after the queue insert, before any other insert can change the last row id. A
    // full update has empty sets, so only its queue row is written.
    const std::int64_t id = connection_->LastInsertRowID();

    auto action = connection_->CreateStatement(kInsertRequestComponent);
    const auto writeActions = [&](const std::set<std::string>& names, const std::string& what) {
        for (const std::string& name : names) {
            action->Binder() << id << name << what;
            action->StepAndReset();
        }
    };
    writeActions(request.ToInstall, kInstall);
    writeActions(request.ToUninstall, kUninstall);
}

std::optional<UpdateRequest> UpdateStateManager::DequeueUpdateRequest() {
    ScopeTracer tracer(trace, "DequeueUpdateRequest()", kChannel);
    // Only one request may run at a time; nullopt here also means "nothing started".
    if (GetUpdateRequestInProgress()) {
        KZP_LOG(kChannel, warning)
            << "Attempt to dequeue update request but already there is update request in progress.";
        return std::nullopt;
    }
    // try_to_lock means the caller never waits behind an enqueue, so a nullopt can also mean the
    // lock was busy rather than that the queue is empty.
    std::unique_lock lock(dbMutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        KZP_LOG(kChannel, debug) << "Couldn't acquire dbMutex lock. Returning boost::none.";
        return std::nullopt;
    }
    // The oldest waiting user request goes first. Otherwise the lowest waiting id is started,
    // whoever asked for it.
    connection_->ExecuteStatement(kStartFirstUser);
    if (connection_->Changes() > 0) {
        KZP_LOG(kChannel, info) << "User-requested update request successfully dequeued.";
    } else {
        connection_->ExecuteStatement(kStartFirst);
        if (connection_->Changes() == 0) {
            return std::nullopt;
        }
        KZP_LOG(kChannel, info) << "Update request successfully dequeued.";
    }
    return GetUpdateRequestInProgress();
}

void UpdateStateManager::CompleteUpdateRequestInProgress() {
    ScopeTracer tracer(trace, "CompleteUpdateRequestInProgress()", kChannel);
    std::lock_guard lock(dbMutex_);
    // The cascade removes the finished request's component rows together with its queue row.
    connection_->ExecuteStatement(kDeleteInProgress);
    if (connection_->Changes() == 0) {
        KZP_LOG(kChannel, warning)
            << "CompleteUpdateRequestInProgress request received but there are no update requests in progress.";
        return;
    }
    // The last agent request is taken out and re-enqueued so that it is consolidated again without
    // the finished request. The re-enqueue also merges it with whatever agent request is then the
    // newest waiting one. Its result is discarded.
    const auto last = GetLastEnqueuedUpdateRequest();
    if (last && last->type == UpdateRequest::Type::components_update) {
        KZP_LOG(kChannel, debug) << "Starting consolidation on current update completion.";
        connection_->ExecuteInTransaction([&] {
            DeleteLastEnqueuedAgentRequest();
            EnqueueComponentsUpdateRequest(*last);
        });
    }
}

// --- Components ----------------------------------------------------------------

void UpdateStateManager::SetComponents(const Components& components) {
    // The states are validated before the lock is taken, and the derived states installing and
    // uninstalling are rejected.
    ScopeTracer tracer(trace, "SetComponents()", kChannel);
    for (const Component& component : components) {
        if (component.state != ComponentState::installed && component.state != ComponentState::not_installed) {
            throw std::logic_error("Component " + component.name + " has state " + ToString(component.state) +
                                   " which is not allowed to set externally.");
        }
    }
    std::lock_guard lock(dbMutex_);
    // Names not in the new list are deleted, which fires the trigger and clears their queue rows,
    // plus any request left with no component rows.
    connection_->ExecuteInTransaction([&] {
        UpdateComponents(components);
        DeleteOtherComponents(components);
    });
    // The waiting agent request is then re-consolidated against the new component table in a
    // separate transaction, as in CompleteUpdateRequestInProgress.
    const auto last = GetLastEnqueuedUpdateRequest();
    if (last && last->type == UpdateRequest::Type::components_update) {
        KZP_LOG(kChannel, debug) << "Starting consolidation on components reset.";
        connection_->ExecuteInTransaction([&] {
            DeleteLastEnqueuedAgentRequest();
            EnqueueComponentsUpdateRequest(*last);
        });
    }
}

void UpdateStateManager::UpdateComponents(const Components& components) {
    auto statement = connection_->CreateStatement(kStoreComponent);
    for (const Component& component : components) {
        statement->Binder() << component.name << ToString(component.state);
        statement->StepAndReset();
    }
}

void UpdateStateManager::DeleteOtherComponents(const Components& components) {
    // Builds one placeholder per component; for example, three components give "NOT IN(?,?,?);".
    // Binding starts at parameter 1 in the same order as the set.
    std::string sql = kDeleteOtherComponentsHead;
    for (std::size_t i = 0; i < components.size(); ++i) {
        sql += i == 0 ? "?" : ",?";
    }
    sql += ");";
    auto statement = connection_->CreateStatement(sql);
    auto binder = statement->Binder(1);
    for (const Component& component : components) {
        binder << component.name;
    }
    statement->StepAndReset();
}

bool UpdateStateManager::UpdateDynamicallyInstalledComponents(const UpdateRequest& request) {
    // Only non-empty agent components requests are accepted; anything else returns false without
    // touching the table. ToInstall names are marked and ToUninstall names are unmarked, one
    // statement each, outside any transaction.
    if (request.type != UpdateRequest::Type::components_update) {
        KZP_LOG(kChannel, error) << "Wrong request type: " << ToString(request.type);
        return false;
    }
    if (request.requester != UpdateRequest::Requester::agent) {
        KZP_LOG(kChannel, error) << "Wrong requester: " << ToString(request.requester);
        return false;
    }
    if (IsEmpty(request)) {
        KZP_LOG(kChannel, error) << "No components provided";
        return false;
    }
    std::lock_guard lock(dbMutex_);
    auto mark = connection_->CreateStatement(kMarkDynamic);
    for (const std::string& name : request.ToInstall) {
        mark->Bind(name, 1);
        mark->StepAndReset();
    }
    auto unmark = connection_->CreateStatement(kUnmarkDynamic);
    for (const std::string& name : request.ToUninstall) {
        unmark->Bind(name, 1);
        unmark->StepAndReset();
    }
    return true;
}

// --- Factory -------------------------------------------------------------------

std::string UpdateStateDatabasePath() {
    // The file sits in the unit's working directory, so units with the same unit name share it.
    const std::string workingDir = Layout::WorkingDir(UnitInfo::GetInstance().GetUnitName());
    return (boost::filesystem::path(workingDir) / kDatabaseFileName).string();
}

Module* CreateUpdateStateManager() {
    ScopeTracer tracer(trace, "CreateUpdateStateManager()", kChannel);
    const std::string path = UpdateStateDatabasePath();
    // The parent directory is created first, because opening the SQLite file needs it. The
    // constructor can throw SQLException.
    CreateDirs(boost::filesystem::path(path).parent_path().string());
    return new UpdateStateManager(path);
}

}  // namespace Zembrix::Kzp::RemInst
