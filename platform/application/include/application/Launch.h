#pragma once
#include <functional>
#include <system_error>

#include "application/Context.h"

namespace Zembrix::Kzp::Application {

struct LaunchResult {
    // False when the launch refused to run the application: the error code
    // was set on entry, or the stop signals could not be bound.
    bool ran = false;
    // What the run callback returned.
    int status = 0;
};

// Binds SIGINT, SIGTERM and SIGABRT to the context's termination handler,
// serves them on a signal thread and runs `run` on the calling thread, which
// keeps its directory, streams and process group.
LaunchResult RunForeground(const std::function<int()>& run, Context& context, std::error_code& ec);

// The same, after turning the process into a daemon: two forks around
// setsid (the intermediate processes end with status 0 at once), mask 022,
// current directory "/", standard streams on /dev/null. A failing step is
// recorded in `ec` and the application runs in the process that is left,
// with its stop signals served all the same.
LaunchResult RunDaemon(const std::function<int()>& run, Context& context, std::error_code& ec);

}  // namespace Zembrix::Kzp::Application
