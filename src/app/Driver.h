#pragma once
#include <boost/program_options/parsers.hpp>

#include "application/Launch.h"

namespace Zembrix::Kzp::Driver {

// The whole start-up of the executable; returns the process's exit status.
int Main(int argc, char* argv[]);

// The process's exit status after a launch: 0 when the agent ran and
// returned 0, 255 when it failed or the launch refused to run it (no
// application context, stop signals not bound).
int ExitStatus(const Application::LaunchResult& result);

// One warning line on standard output for every command-line token that
// names no declared option (positional tokens included).
void notify_unrecognized(const boost::program_options::parsed_options& parsed);

// Takes the single-instance lock of "ynx-agent": true when another process
// holds it or it cannot be tried. The lock lives as long as the process.
bool IsProcessAlreadyRunning();

}  // namespace Zembrix::Kzp::Driver
