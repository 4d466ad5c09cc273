// plant-test's program: the command line, the checks that refuse a run before anything runs
// (plant, scenario files, saved states, report and output folders, ports), the scenarios run one
// after another or in child plant-tests (-j), and the summary and JUnit report. Only this
// decides plant-test's exit status.
#pragma once

#include <string>
#include <vector>

namespace zeb {

// The usage text the command line is parsed against.
extern const char* const kPlantTestUsage;

// Runs plant-test with the given arguments (without the program name); returns the exit status:
// 0 when every scenario passed, 1 when any failed (or did not run, or the report could not be
// written), 2 on a bad command line, plant or scenario file (then nothing runs).
int plant_test_main(const std::vector<std::string>& args);

}  // namespace zeb
