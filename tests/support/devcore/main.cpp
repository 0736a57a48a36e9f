// ynx-devcore: the development agent core as a process of its own, for
// running the agent by hand and for end-to-end tests.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include <boost/log/core/core.hpp>
#include <boost/program_options.hpp>

#include "DevCore.h"

namespace po = boost::program_options;
using Zembrix::Kzp::Test::DevCore;

namespace {

// Guards both the printed lines and the state-file rewrite, since events arrive from the core's
// threads.
std::mutex outputMutex;  // events arrive from the core's threads

void Say(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::cout << "ynx-devcore: " << line << std::endl;
}

// Written whole or not at all, so that a reader polling for it never sees a
// half-written file.
bool WriteWhole(const std::string& path, const std::string& content) {
    // The partial file sits beside the target, so the rename stays on one file system and replaces
    // the target in one step.
    const std::string partial = path + ".partial";
    {
        std::ofstream out(partial, std::ios::trunc);
        out << content;
        // The flush is checked before the stream closes; on failure the partial file is left and
        // the target is untouched.
        if (!out.flush()) {
            return false;
        }
    }
    return std::rename(partial.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    DevCore::Options options;
    std::string portFile;
    std::string stateFile;
    std::string script;
    // Read as unsigned and checked below, so a value over 65535 is rejected rather than wrapped
    // into the uint16_t.
    unsigned port = 0;
    po::options_description description("ynx-devcore: development agent core on 127.0.0.1");
    description.add_options()("help,h", "this text")(
        "port", po::value(&port)->default_value(0),
        "port of the client library's endpoint (QMB_ENDPOINT); 0 = any")(
        "unit", po::value(&options.unit)->default_value(options.unit), "unit name the core serves")(
        "agent-id", po::value(&options.agentId)->default_value(options.agentId), "agent id the library reports")(
        "server", po::value(&options.server)->default_value(""),
        "backend address in the registration; empty = not registered yet")(
        "port-file", po::value(&portFile), "file to write the library port to once serving")(
        "script", po::value(&script), "JSON file of timed control calls to run")(
        "state-file", po::value(&stateFile),
        "file rewritten with the state (GET /control/state without the token) after every event");
    po::variables_map values;
    try {
        po::store(po::parse_command_line(argc, argv, description), values);
        po::notify(values);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n" << description;
        // Usage errors exit with 2 and runtime failures with 1.
        return 2;
    }
    if (values.count("help") != 0) {
        std::cout << description;
        return 0;
    }
    if (port > 65535) {
        std::cerr << "--port must be 0..65535\n";
        return 2;
    }
    options.port = static_cast<std::uint16_t>(port);
    // The listeners' own log records would drown the lines this tool prints.
    boost::log::core::get()->set_logging_enabled(false);

    // Blocked before any thread starts, so that every thread inherits the
    // mask and only the wait below takes the signals.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    // The signals only reach the process through sigwait below, so no handler runs on a core
    // thread.
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    try {
        DevCore core(options);
        // The initial state is written before any event, so a reader never finds the file missing
        // once the core is up.
        if (!stateFile.empty() && !WriteWhole(stateFile, core.StateJson(false) + "\n")) {
            std::cerr << "cannot write the state file " << stateFile << "\n";
            return 1;
        }
        // Captures by reference; the handler is cleared before the core and the captured locals go
        // away. Rewrite failures here are ignored.
        core.OnEvent([&core, &stateFile](const std::string& line) {
            Say(line);
            if (!stateFile.empty()) {
                // Say has already released the lock, so taking it again does not deadlock; it
                // keeps two events from rewriting the file at once.
                std::lock_guard lock(outputMutex);
                WriteWhole(stateFile, core.StateJson(false) + "\n");
            }
        });
        Say("library endpoint QMB_ENDPOINT=" + core.Endpoint() + ", HTTP API on 127.0.0.1:" +
            std::to_string(core.ApiPort()) + ", control API under /control/ on both");
        Say(options.server.empty() ? "not registered yet (no backend address)"
                                   : "registered, backend address " + options.server);
        if (!script.empty()) {
            std::ifstream in(script);
            if (!in) {
                std::cerr << "cannot read the script " << script << "\n";
                return 2;
            }
            std::stringstream text;
            text << in.rdbuf();
            core.RunScript(text.str());
        }
        // Written last, so a reader that sees the port file knows the core is serving and the
        // script has been handed over.
        if (!portFile.empty() && !WriteWhole(portFile, std::to_string(core.LibraryPort()) + "\n")) {
            std::cerr << "cannot write the port file " << portFile << "\n";
            return 1;
        }
        int signal = 0;
        // Blocks until SIGINT or SIGTERM; the masked signals are taken here rather than ending the
        // process.
        sigwait(&stops, &signal);
        Say("stopping");
        // Drops the handler before the core is destroyed at the end of the try block.
        core.OnEvent({});
    } catch (const std::exception& e) {
        std::cerr << "ynx-devcore: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
