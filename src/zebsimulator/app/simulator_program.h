// The program entry: command line, start-up in order (log, structure source, stale quit file,
// signal memory, I/O unit emulator, registry, watcher, threads), the cycle on the main thread,
// and shutdown in order. Only this decides the exit status.
#pragma once

#include <string>
#include <vector>

namespace zeb {

// The usage text the command line is parsed against.
extern const char* const kUsage;

// Runs the simulator with the given arguments (without the program name); returns the exit
// status: 0 after a normal shutdown, 1 when an INI file is missing, start-up fails or the plant
// fails at its first pass, 3 when an error in the cycle ended a run that had started. With
// --check: 0 when the plant would start, 1 when not.
int simulator_main(const std::vector<std::string>& args);

}  // namespace zeb
