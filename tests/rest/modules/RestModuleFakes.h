#pragma once
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <latch>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "agentcore/Roles.h"
#include "modules/Module.h"
#include "modules/ModuleDispatcher.h"
#include "modules/RegisterModule.h"
#include "rest/HTTPControllerInterface.h"

namespace Zembrix::Kzp::Test {

// "+<op> <path>" and "-<op> <path>" for every change of any fake controller's
// routes, kept past the controller's deletion.
inline std::vector<std::string>& RouteJournal() {
    static std::vector<std::string> journal;
    return journal;
}

// Stands in for the HTTP controller: keeps the route table and lets a test
// call a route's handler directly.
class FakeController : public Module, public HTTPControllerInterface {
public:
    struct Route {
        std::function<bool(const Role::RoleInfo&)> authorize;
        std::function<Rest::RestResponse(Rest::RestRequest)> handler;
    };
    using Key = std::pair<Rest::RestOperation, std::string>;

    void RegisterHandler(Rest::RestOperation operation, const std::string& path,
                         const std::function<bool(const Role::RoleInfo&)>& authorize,
                         const std::function<Rest::RestResponse(Rest::RestRequest)>& handler) override {
        std::lock_guard lock(mutex_);
        routes_[{operation, path}] = Route{authorize, handler};
        order_.push_back({operation, path});
        RouteJournal().push_back("+" + Rest::OperationName(operation) + " " + path);
    }
    void UnregisterHandler(Rest::RestOperation operation, const std::string& path) override {
        std::lock_guard lock(mutex_);
        routes_.erase({operation, path});
        RouteJournal().push_back("-" + Rest::OperationName(operation) + " " + path);
    }
    std::string BaseURI() const override { return "/api/ynx-agent/v1"; }
    std::uint16_t GetPort() const override { return port; }

    bool Has(Rest::RestOperation operation, const std::string& path) const {
        std::lock_guard lock(mutex_);
        return routes_.contains({operation, path});
    }
    // Registration order, repeated registrations included.
    std::vector<Key> Registered() const {
        std::lock_guard lock(mutex_);
        return order_;
    }
    Route Get(Rest::RestOperation operation, const std::string& path) const {
        std::lock_guard lock(mutex_);
        const auto found = routes_.find({operation, path});
        if (found == routes_.end()) {
            throw std::out_of_range("no route " + path);
        }
        return found->second;
    }
    Rest::RestResponse Call(Rest::RestOperation operation, const std::string& path, const std::string& body = "") const {
        Rest::RestRequest request;
        request.body = body;
        return Get(operation, path).handler(std::move(request));
    }

    std::uint16_t port = 0;

private:
    mutable std::mutex mutex_;
    std::map<Key, Route> routes_;
    std::vector<Key> order_;
};

// Whether a route's authorize callback is the given role check.
inline bool IsCallback(const std::function<bool(const Role::RoleInfo&)>& authorize,
                       bool (*expected)(const Role::RoleInfo&)) {
    const auto* target = authorize.target<bool (*)(const Role::RoleInfo&)>();
    return target && *target == expected;
}

inline Module* NewFakeController() { return new FakeController(); }

// Registers the fake as the module "HTTPController"; starts a new route journal.
inline FakeController& AddFakeController() {
    RouteJournal().clear();
    return dynamic_cast<FakeController&>(*RegisterModule<>("HTTPController")
                                              .Implements<HTTPControllerInterface>()
                                              .CreateFromFunc<&NewFakeController>());
}

// A fresh directory under the system's temporary directory, removed on destruction.
class ScratchDir {
public:
    ScratchDir() : path_(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("ynx-rest-%%%%-%%%%")) {
        boost::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        boost::system::error_code ec;
        boost::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string Path() const { return path_.string(); }
    std::string File(const std::string& name) const { return (path_ / name).string(); }
    void Write(const std::string& name, const std::string& text) const {
        std::ofstream(File(name), std::ios::binary) << text;
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(File(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Entry names, sorted.
    std::vector<std::string> List() const {
        std::vector<std::string> names;
        for (const auto& entry : boost::filesystem::directory_iterator(path_)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    boost::filesystem::path path_;
};

// Notices calls that overlap. Each visit stays inside until another visit
// joins it or a short while has passed, so that callers that are not kept
// apart meet inside however the threads are scheduled.
class OverlapProbe {
public:
    void Visit() {
        std::unique_lock lock(mutex_);
        ++visits_;
        if (++inside_ > 1) {
            overlapped_ = true;
        }
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::milliseconds(50), [this] { return inside_ > 1; });
        --inside_;
    }
    bool Overlapped() const {
        std::lock_guard lock(mutex_);
        return overlapped_;
    }
    std::size_t Visits() const {
        std::lock_guard lock(mutex_);
        return visits_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int inside_ = 0;
    std::size_t visits_ = 0;
    bool overlapped_ = false;
};

// Runs `call` (with its index) on `count` threads released together; returns
// when all have ended.
inline void RunTogether(std::size_t count, const std::function<void(std::size_t)>& call) {
    std::latch start(static_cast<std::ptrdiff_t>(count));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < count; ++i) {
        threads.emplace_back([&start, &call, i] {
            start.arrive_and_wait();
            call(i);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

}  // namespace Zembrix::Kzp::Test
