/*
 * Runs the module lifecycle over the shared registry. InitializeAllModules and StartAllModules
 * walk the registration order and give each module a dispatcher that names it as the caller. A
 * module's initialized or started flag is set only after its call returns. PropagateExceptions
 * polls each module's task list under that module's mutex and rethrows the first stored failure.
 * Destroy runs TearDown in reverse order (finish, drain tasks, check counts, finalize), then
 * destroys every record, or only forgets them when a check failed.
 */
#include "modules/ModuleManager.h"

#include <chrono>
#include <iostream>
#include <ranges>
#include <stdexcept>
#include <string>

#include "modules/ModuleDispatcher.h"

namespace Zembrix::Kzp {

// Binds to the process-wide registry, so every manager sees the same modules.
ModuleManager::ModuleManager() : registry_(ModuleRegistry::Get()) {}

ModuleManager::~ModuleManager() {
    // Destroy rethrows after it has forgotten the records, and a destructor must not let that
    // escape, so the error is reported here instead.
    try {
        Destroy();
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
    }
}

void ModuleManager::Stop() noexcept {
    stopped_.store(true);
}

bool ModuleManager::IsStopped() const noexcept {
    return stopped_.load();
}

void ModuleManager::InitializeAllModules() {
    // Cleared so that a Destroy after this re-initialization tears the modules down again instead
    // of returning at once.
    deinitialized_ = false;
    const std::vector<TypeKey> order = registry_.GetModulesRegistrationOrder();
    for (const TypeKey& key : order) {
        const ModuleInfo* info = registry_.GetModule(key);
        if (!info) {
            continue;
        }
        ModulePtr module(info->module);
        // The flag stays false until Initialize returns true, so a lookup that resolves to this
        // module during its own Initialize throws "not initialized".
        if (!module->Initialize(ModuleDispatcher(*this, module.Get()))) {
            throw ModuleException("Failed to initialize module " + TypeKeyName(key));
        }
        module->initialized_ = true;
    }
    initialized_ = true;
}

void ModuleManager::StartAllModules() {
    if (!initialized_) {
        InitializeAllModules();
    }
    const std::vector<TypeKey> order = registry_.GetModulesRegistrationOrder();
    for (const TypeKey& key : order) {
        // Checked before each Start, so a stop leaves later modules initialized but unstarted, a
        // case TearDown handles.
        if (IsStopped()) {
            return;
        }
        const ModuleInfo* info = registry_.GetModule(key);
        if (!info) {
            continue;
        }
        ModulePtr module(info->module);
        module->Start(ModuleDispatcher(*this, module.Get()));
        module->started_ = true;
    }
}

void ModuleManager::PropagateExceptions() const {
    for (const TypeKey& key : registry_.GetModulesRegistrationOrder()) {
        const ModuleInfo* info = registry_.GetModule(key);
        if (!info || !info->module) {
            continue;
        }
        ModulePtr module(info->module);
        try {
            std::lock_guard lock(module->mutex_);
            if (module->finished_) {
                continue;
            }
            auto& tasks = module->asyncTasks_;
            for (auto task = tasks.begin(); task != tasks.end();) {
                if (!task->valid()) {
                    task = tasks.erase(task);
                    continue;
                }
                // Waits at most 1 ms per pending task; deferred and unfinished futures stay in the
                // list for a later check.
                if (task->wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
                    ++task;
                    continue;
                }
                // A stored failure leaves the future without shared state in
                // the list; the next check removes it.
                task->get();
                task = tasks.erase(task);
            }
        } catch (const std::exception& e) {
            // Only the first failure found is raised. The lock_guard lives inside the try, so the
            // mutex is already released here, and later modules are not checked in this call.
            throw std::runtime_error("Exception caught in module " + info->name + ": " + e.what());
        }
    }
}

void ModuleManager::Destroy() {
    if (deinitialized_) {
        return;
    }
    // A copy is taken because DeleteModule, called from TearDown, removes keys from the registry's
    // own order vector.
    const std::vector<TypeKey> order = registry_.GetModulesRegistrationOrder();
    try {
        TearDown(order);
    } catch (const std::exception&) {
        // The checks failed, so some module may still be in use: forget the
        // records without deleting anything rather than risk a dangling use.
        registry_.Destroy(false);
        deinitialized_ = true;
        throw;
    }
    // Reached only when every check passed; the records, and so the modules still registered, are
    // destroyed in key order.
    registry_.Destroy(true);
    deinitialized_ = true;
}

void ModuleManager::TearDown(const std::vector<TypeKey>& order) {
    // A stop may arrive while an earlier module's Start blocks, leaving later
    // modules initialized but never started. Their background tasks (started
    // in Initialize) end only in Finish, so they are finished and waited for
    // like started ones; otherwise deleting them would wait for ever.
    for (const TypeKey& key : order | std::views::reverse) {
        const ModuleInfo* info = registry_.GetModule(key);
        if (info && info->module && info->module->IsInitialized()) {
            info->module->Finish();
        }
    }

    for (const TypeKey& key : order | std::views::reverse) {
        const ModuleInfo* info = registry_.GetModule(key);
        if (!info || !info->module || !info->module->IsInitialized()) {
            continue;
        }
        Module& module = *info->module;
        std::lock_guard lock(module.mutex_);
        // From here on AddAsyncTask throws for this module and PropagateExceptions skips it.
        module.finished_ = true;
        while (!module.asyncTasks_.empty()) {
            if (module.asyncTasks_.front().valid()) {
                // wait() does not rethrow, so the failures of tasks still listed here are not
                // reported at teardown.
                module.asyncTasks_.front().wait();
            }
            module.asyncTasks_.pop_front();
        }
    }

    for (const TypeKey& key : order | std::views::reverse) {
        const ModuleInfo* info = registry_.GetModule(key);
        if (!info) {
            continue;
        }
        bool initialized = false;
        {
            // This reference is scoped so that it is gone before DeleteModule below deletes the
            // module.
            ModulePtr module(info->module);
            initialized = module && module->IsInitialized();
            if (initialized) {
                // One reference is the record's, one is ours.
                const std::int32_t references = module->References();
                // Example: one other live holder gives 3 references, which is reported as 1 place.
                if (references > 2) {
                    throw ModuleException("Module '" + info->name + "' is about to be finalized but still referenced in " +
                                          std::to_string(references - 2) + " place(s).");
                }
                module->Finalize(ModuleDispatcher(*this, module.Get()));
                // Every holder the module owns must be released by now; each one still alive keeps
                // this count above zero.
                const std::int32_t owned = module->OwnedInterfaces();
                if (owned > 0) {
                    throw ModuleException("Module '" + info->name + "' is finalized but still owns " +
                                          std::to_string(owned) + " interface(s) to other modules.");
                }
            }
        }
        if (!initialized) {
            // A module that was never initialized is deleted at once; initialized ones wait for
            // the registry's Destroy.
            registry_.DeleteModule(key);
        }
    }

    initialized_ = false;
}

}  // namespace Zembrix::Kzp
