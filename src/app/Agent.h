#pragma once
#include <condition_variable>
#include <functional>
#include <mutex>

#include "modules/ModuleManager.h"

namespace Zembrix::Kzp {

// The application that the launch runs: registers the modules, drives them
// through their lifecycle and, until a stop is requested, re-raises once a
// second any failure that a module's background task stored.
class Agent : public ModuleManager {
public:
    // `registerModules` fills the module registry; the executable passes the
    // system's own table, tests a table of their own.
    explicit Agent(std::function<void()> registerModules);

    // The run: 0 after a normal stop, -1 after a failure.
    int operator()();

    // Stop handler of SIGINT, SIGTERM and SIGABRT (runs on the signal
    // thread); always true.
    bool stop();
    bool pause();
    bool resume();

    void RegisterModulesAndStart();
    void NotifyIsInitialized();
    // Registration, start, one second, teardown.
    void TestInitFin();

private:
    std::function<void()> registerModules_;
    // Cuts the one-second wait short when the stop arrives.
    std::mutex waitMutex_;
    std::condition_variable stopRequested_;
};

}  // namespace Zembrix::Kzp
