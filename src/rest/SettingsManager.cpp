/*
 * Routes named settings to registered components, from the settings files at Start and from PUT
 * "/configuration" bodies. Registration compiles each name pattern into a case-insensitive regex
 * kept in components_, ordered by pattern text and component address; composite registrations also
 * record their part names in composites_, through which those parts are configured.
 * MatchAndConfigure offers a name and its content to every matching entry under mutex_ and queues
 * Retry answers in pending_, which the worker thread started in Initialize keeps retrying. Finish
 * drops the route, components and queue and sets stop_; the destructor joins the worker.
 */
#include "rest/SettingsManager.h"

#include <chrono>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <typeinfo>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "agentcore/Roles.h"
#include "common/Base64.h"
#include "common/Json.h"
#include "common/WaitClock.h"
#include "configuration/Layout.h"
#include "configuration/UnitInfo.h"
#include "logger/Log.h"
#include "logger/ScopeTracer.h"
#include "modules/ModuleDispatcher.h"
#include "rest/HTTPControllerInterface.h"

namespace Zembrix::Kzp {
namespace {

const char* const kChannel = "SettingsManager";
const std::string kLocalPrefix = "local-";
constexpr auto kRetryPeriod = std::chrono::seconds(1);

// Compact JSON of one parsed value; empty for text that is not JSON or is null.
std::string CompactJson(const std::string& text) {
    rapidjson::Document document;
    json::Parse(document, text);
    if (document.HasParseError() || document.IsNull()) {
        return {};
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    // For example, the text { "a" : 1 } comes back as {"a":1}, because the parsed document is
    // written out again without the original spacing.
    document.Accept(writer);
    return {buffer.GetString(), buffer.GetSize()};
}

// Returns the member only when it exists and holds a string, so a numeric "name" or "data" makes
// the caller skip the element.
const rapidjson::Value* StringMember(const rapidjson::Value& object, const char* name) {
    const auto member = object.FindMember(name);
    if (member == object.MemberEnd() || !member->value.IsString()) {
        return nullptr;
    }
    return &member->value;
}

}  // namespace

SettingsManager::SettingsManager(std::function<std::string()> settingsDir) : settingsDir_(std::move(settingsDir)) {
    if (!settingsDir_) {
        // The default directory is computed anew each time ApplySettingsFiles runs, not at
        // construction.
        settingsDir_ = [] { return Layout::UnitConfigurationFiles(UnitInfo::GetInstance().GetUnitName()); };
    }
}

SettingsManager::~SettingsManager() {
    // The worker uses the members: it must end before they go.
    StopWorker();
}

bool SettingsManager::Initialize(const ModuleDispatcher& dispatcher) {
    ScopeTracer tracer(debug, "Initialize", kChannel);
    composites_ = std::make_unique<CompositeConfigurationManager>();
    RegisterRest(dispatcher.GetInterface<HTTPControllerInterface>());
    StartWorker();
    return true;
}

void SettingsManager::Start(const ModuleDispatcher&) {
    ScopeTracer tracer(debug, "Start", kChannel);
    // Retry answers given during this pass are left in pending_ for the worker started in
    // Initialize.
    ApplySettingsFiles();
}

void SettingsManager::Finish() {
    ScopeTracer tracer(debug, "Finish", kChannel);
    // Clearing the routes first unregisters PUT "/configuration", so no request can add settings
    // after the queue below is emptied.
    routes_.clear();
    // The worker is not joined here: with pending_ empty it returns once it wakes, and the
    // destructor's StopWorker joins it.
    stop_.store(true);
    {
        std::lock_guard lock(mutex_);
        components_.clear();
        pending_.clear();
    }
    wake_.notify_all();
}

void SettingsManager::StopWorker() {
    stop_.store(true);
    {
        std::lock_guard lock(mutex_);
        // Clearing pending_ matters as much as stop_: the worker keeps retrying while anything is
        // pending even with stop_ set, so join would otherwise wait on a component that keeps
        // answering Retry.
        pending_.clear();
    }
    wake_.notify_all();
    // joinable is false when no worker was started or it was already joined, so a second call just
    // returns.
    if (worker_.joinable()) {
        worker_.join();
    }
}

void SettingsManager::RegisterRest(const InterfacePtr<HTTPControllerInterface>& controller) {
    routes_.emplace_back(
        controller, Rest::RestOperation::PUT, "/configuration",
        [this](Rest::RestRequest request) {
            ScopeTracer tracer(debug, "PUT /configuration", kChannel);
            // MatchAndConfigure takes mutex_, so a request waits while the worker is in a retry
            // pass.
            auto [status, body] = HandleConfigurationPut(request.body);
            return Rest::RestResponse{static_cast<Rest::ResponseCode>(status), std::move(body)};
        },
        Role::TulvonAuthorizeCb);
}

void SettingsManager::StartWorker() {
    std::promise<void> done;
    // Registering first: a module that has finished refuses the task, and then
    // no thread must exist.
    AddAsyncTask(done.get_future());
    // done is moved into the lambda, which is mutable so that set_value and set_exception can be
    // called on the captured promise.
    worker_ = std::thread([this, done = std::move(done)]() mutable {
        try {
            WorkerLoop();
            done.set_value();
        } catch (...) {
            // An exception leaving WorkerLoop is handed to whoever waits on the registered future
            // instead of escaping the thread, which would end the process.
            done.set_exception(std::current_exception());
        }
    });
}

void SettingsManager::WorkerLoop() {
    std::unique_lock lock(mutex_);
    while (true) {
        if (!pending_.empty()) {
            KZP_LOG(kChannel, debug) << "Processing " << pending_.size() << " pending configs";
            for (auto entry = pending_.begin(); entry != pending_.end();) {
                const auto& [name, component] = entry->first;
                // OK and Failed both end an entry's retries; only Retry keeps it for the next
                // pass.
                if (Configure(*component, name, entry->second.content) == ConfigStatus::Retry) {
                    ++entry;
                } else {
                    entry = pending_.erase(entry);
                }
            }
        }
        WaitClock::Get().WaitFor(lock, wake_, kRetryPeriod, [this] { return stop_.load() && pending_.empty(); });
        // With stop_ set but entries still pending, the loop goes on retrying; it returns only
        // once pending_ is empty, which Finish and StopWorker bring about by clearing it.
        if (stop_.load()) {
            if (pending_.empty()) {
                return;
            }
            KZP_LOG(kChannel, debug) << "Stop worker flag set but there are pending configs yet.\n";
        }
    }
}

void SettingsManager::RegisterConfigurableComponent(const std::string& namePattern,
                                                    ConfigurableComponent& component) {
    std::lock_guard lock(mutex_);
    InsertConfigurableComponent(namePattern, component);
}

void SettingsManager::RegisterConfigurableComponent(const std::string& compositeName,
                                                    const std::vector<std::string>& partNames,
                                                    ConfigurableComponent& component) {
    // A component that is no module cannot be held; fail before changing anything.
    (void)dynamic_cast<Module&>(component);
    std::lock_guard lock(mutex_);
    if (!composites_) {
        composites_ = std::make_unique<CompositeConfigurationManager>();
    }
    const std::set<std::string> parts(partNames.begin(), partNames.end());
    // Registering a composite name again is accepted only with the same set of parts; a different
    // set throws before any part is inserted.
    if (composites_->IsComposite(compositeName) && composites_->GetConfigNames(compositeName) != parts) {
        throw std::logic_error("composite config " + compositeName + " already registered");
    }
    // Each part becomes an ordinary pattern entry, so part names are matched as case-insensitive
    // regexes too.
    for (const std::string& part : parts) {
        InsertConfigurableComponent(part, component);
    }
    composites_->Add(compositeName, partNames);
}

void SettingsManager::InsertConfigurableComponent(const std::string& pattern, ConfigurableComponent& component) {
    Module& module = dynamic_cast<Module&>(component);
    boost::regex compiled;
    try {
        // With icase, the pattern "net.*" accepts "NET-a"; regex_match must cover the whole name,
        // so the pattern "net" does not accept "network".
        compiled.assign(pattern, boost::regex::ECMAScript | boost::regex::icase);
    } catch (const boost::regex_error& e) {
        throw std::logic_error("Invalid regex pattern '" + pattern + "': " + e.what());
    }
    Component entry{pattern, std::move(compiled), InterfacePtr<ConfigurableComponent>(ModulePtr(&module), this),
                    &component};
    // Entries compare by pattern text and component address, so two components may register the
    // same pattern; only the same pair again is a duplicate.
    if (components_.contains(entry)) {
        throw std::logic_error("Duplicate component id " + pattern);
    }
    components_.insert(std::move(entry));
}

bool SettingsManager::Matches(const Component& entry, const std::string& name) const {
    try {
        // Any std::exception from matching is logged and counted as no match, so one failing
        // pattern does not abort the caller's loop.
        return boost::regex_match(name, entry.pattern);
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, error) << "regex_match failed for pattern '" << entry.id << "' on input '" << name
                                 << "': " << e.what();
        return false;
    }
}

bool SettingsManager::IsConfigNameRecognized(const std::string& name) const {
    // Takes mutex_ itself, so it must not be called by code already holding it, such as the worker
    // or MatchAndConfigure.
    std::lock_guard lock(mutex_);
    for (const Component& entry : components_) {
        if (Matches(entry, name)) {
            return true;
        }
    }
    return false;
}

std::string SettingsManager::MatchAndConfigure(const std::string& name, const std::string& content) {
    std::string result = kNotRecognized;
    // An empty name matches nothing, even a pattern such as ".*" that would accept it.
    if (name.empty()) {
        return result;
    }
    std::lock_guard lock(mutex_);
    for (const Component& entry : components_) {
        if (!Matches(entry, name)) {
            continue;
        }
        KZP_LOG(kChannel, debug) << "There is configurable component that accepts " << name << "[" << entry.id
                                 << "]";
        // Example: three matching components answering OK, Failed and Retry move result through
        // succeeded, failed and queued; in any other order the final value is still queued.
        switch (Configure(*entry.component, name, content)) {
            case ConfigStatus::Failed:
                if (result != kQueued) {
                    result = kFailed;
                }
                break;
            case ConfigStatus::Retry:
                // Keyed by name and component, so a second Retry for the same pair replaces the
                // queued content instead of adding an entry.
                pending_[{name, entry.component}] = Pending{entry.handle, content};
                result = kQueued;
                break;
            case ConfigStatus::OK:
                if (result != kFailed && result != kQueued) {
                    result = kSucceeded;
                }
                break;
            default:
                throw std::logic_error("Unknown config status");
        }
    }
    if (result == kNotRecognized) {
        KZP_LOG(kChannel, error) << "No configurable component accepts " << name;
    }
    return result;
}

SettingsManager::ConfigStatus SettingsManager::Configure(ConfigurableComponent& component, const std::string& name,
                                                         const std::string& content) {
    // Names belonging to a composite are handed to composites_; exceptions are caught only on the
    // direct path below.
    if (composites_ && composites_->IsPartOfComposite(name)) {
        return composites_->Configure(component, name, content);
    }
    try {
        const ConfigStatus status = component.Configure(name, content);
        KZP_LOG(kChannel, debug) << "Configurable component " << name << " returned status "
                                 << ConfigurableComponent::ToString(status);
        return status;
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, error) << "Configurable component " << name << " threw an exception: " << e.what();
        // A throwing component counts as Failed, so its setting is not retried.
        return ConfigStatus::Failed;
    }
}

void SettingsManager::ApplySettingsFiles() {
    const boost::filesystem::path dir(settingsDir_());
    if (!boost::filesystem::is_directory(dir)) {
        KZP_LOG(kChannel, error) << "Invalid config path " << dir;
        return;
    }

    std::map<std::string, std::string> collected;
    for (const auto& entry : boost::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        // A "local-" file carries the same setting as its unprefixed twin and wins: with both
        // "net" and "local-net" readable, "net" is skipped when seen second and overwritten when
        // seen first.
        const bool local = name.rfind(kLocalPrefix, 0) == 0;
        if (local) {
            name.erase(0, kLocalPrefix.size());
        }
        // An empty name comes from a file named exactly "local-".
        if (name.empty() || (!local && collected.contains(name))) {
            continue;
        }
        // Checked before the file is opened, so files with unrecognized names are never read.
        if (!IsConfigNameRecognized(name)) {
            KZP_LOG(kChannel, debug) << "Skipping config file (not recognized): " << name;
            continue;
        }
        boost::system::error_code ec;
        // The error_code overload keeps an entry that vanished or cannot be examined from
        // throwing; such entries and subdirectories are skipped.
        if (!boost::filesystem::is_regular_file(entry.path(), ec)) {
            continue;
        }
        std::ifstream file(entry.path().string(), std::ios::binary);
        if (!file) {
            continue;
        }
        const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        // Text that is not JSON, or is JSON null, is stored as an empty string and still offered
        // to the components.
        collected[name] = CompactJson(text);
    }

    // Settings are applied in name order, since collected is a std::map, and only after the whole
    // directory has been scanned.
    for (const auto& [name, content] : collected) {
        if (MatchAndConfigure(name, content) == kFailed) {
            KZP_LOG(kChannel, warning) << "Failed to apply configuration: " << name;
        }
    }
}

std::pair<int, std::string> SettingsManager::HandleConfigurationPut(const std::string& body) {
    rapidjson::Document request;
    json::Parse(request, body);
    // Anything but a JSON array, including a single object, gets 400 before any setting is
    // applied.
    if (request.HasParseError() || !request.IsArray()) {
        // The body carries the settings themselves: only its size is logged.
        KZP_LOG(kChannel, error) << "Cannot parse json: request body of " << body.size() << " bytes";
        return {400, "Cannot parse request body."};
    }

    rapidjson::Document answer(rapidjson::kObjectType);
    auto& allocator = answer.GetAllocator();
    rapidjson::Value statuses(rapidjson::kArrayType);
    bool allTaken = true;
    for (const rapidjson::Value& element : request.GetArray()) {
        // Elements that are not objects, or lack a string "name" or "data", get no entry in the
        // reply and do not affect the status code.
        if (!element.IsObject()) {
            continue;
        }
        const rapidjson::Value* name = StringMember(element, "name");
        const rapidjson::Value* data = StringMember(element, "data");
        if (!name || !data) {
            continue;
        }
        const std::string configName(name->GetString(), name->GetStringLength());
        // Settings from files pass through CompactJson; these go to the components exactly as
        // DecodeBase64String returns them.
        const std::string status =
            MatchAndConfigure(configName, DecodeBase64String(std::string(data->GetString(), data->GetStringLength())));
        // Example: statuses succeeded and queued give 200, while one failed or not recognized
        // among them gives 500; an empty array gives 200 with an empty list.
        allTaken = allTaken && status != kFailed && status != kNotRecognized;

        rapidjson::Value item(rapidjson::kObjectType);
        // The name is copied with its explicit length, so embedded NUL characters do not cut it
        // short.
        item.AddMember("configuration", rapidjson::Value(configName.data(), static_cast<rapidjson::SizeType>(configName.size()), allocator), allocator);
        item.AddMember("status", rapidjson::Value(status.c_str(), allocator), allocator);
        statuses.PushBack(item, allocator);
    }
    answer.AddMember("configurations", statuses, allocator);

    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    answer.Accept(writer);
    // The body has the form {"configurations":[{"configuration":"x","status":"queued"}]}.
    return {allTaken ? 200 : 500, std::string(buffer.GetString(), buffer.GetSize())};
}

Module* CreateSettingsManager() {
    ScopeTracer tracer(debug, "CreateSettingsManager", kChannel);
    return new SettingsManager();
}

}  // namespace Zembrix::Kzp
