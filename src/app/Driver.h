#pragma once
#include <boost/program_options/parsers.hpp>

namespace Zembrix::Kzp::Driver {

// The whole start-up of the executable; returns the process's exit status.
int Main(int argc, char* argv[]);

// One warning line on standard output for every command-line token that
// names no declared option (positional tokens included).
void notify_unrecognized(const boost::program_options::parsed_options& parsed);

// Takes the single-instance lock of "ynx-agent": true when another process
// holds it or it cannot be tried. The lock lives as long as the process.
bool IsProcessAlreadyRunning();

}  // namespace Zembrix::Kzp::Driver
