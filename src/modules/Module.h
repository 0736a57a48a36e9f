#pragma once
#include <atomic>
#include <cstdint>
#include <future>
#include <list>
#include <mutex>

namespace Zembrix::Kzp {

class ModuleDispatcher;
class ModuleManager;
class ModulePtr;
template <typename I>
class InterfacePtr;

// Base of every component of the agent. The module manager drives it through
// Initialize, Start, Finish and Finalize; other modules reach it only through
// counted references (ModulePtr, InterfacePtr), so that teardown can prove
// that nobody uses a module any more before it is finalized and deleted.
class Module {
public:
    Module() = default;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    // Destroying the task list waits for tasks launched with std::async.
    virtual ~Module();

    // Returning false fails the initialization of the whole agent.
    virtual bool Initialize(const ModuleDispatcher& dispatcher);
    virtual void Start(const ModuleDispatcher& dispatcher);
    // Stops whatever could start new background tasks. Called in teardown for
    // every initialized module, so it must cope with a Start that never ran.
    virtual void Finish();
    // Releases, at the latest, every interface holder the module owns.
    virtual void Finalize(const ModuleDispatcher& dispatcher);

    // Takes over the completion future of a background task so that the
    // manager can re-raise its failure and teardown can wait for it. Safe from
    // any thread; refused once teardown has finished the module.
    void AddAsyncTask(std::future<void> task);

    bool IsInitialized() const noexcept { return initialized_.load(); }
    bool IsStarted() const noexcept { return started_.load(); }
    std::int32_t References() const noexcept { return references_.load(); }
    std::int32_t OwnedInterfaces() const noexcept { return ownedInterfaces_.load(); }

private:
    friend class ModuleManager;
    friend class ModulePtr;
    template <typename I>
    friend class InterfacePtr;

    bool finished_ = false;
    std::mutex mutex_;
    std::list<std::future<void>> asyncTasks_;
    // Written on the main thread only; atomic because lookups from module
    // threads may read them while later modules are still being initialized.
    std::atomic<bool> initialized_{false};
    std::atomic<bool> started_{false};
    std::atomic<std::int32_t> references_{0};
    std::atomic<std::int32_t> ownedInterfaces_{0};
};

}  // namespace Zembrix::Kzp
