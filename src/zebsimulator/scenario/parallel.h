// Many scenarios at once, and a suite split over CI runners. With -j, plant-test runs each
// scenario in a child plant-test of its own (its own plant, UDP port, monitor port, controller,
// log and JUnit file), up to N at a time: a plant that fails or crashes ends only its own scenario.
// The console gets each scenario's lines as one block when it ends, then a progress line; the
// JUnit file gathers the children's testcases in the order the scenarios were given.
// A shard is the K-th of N parts of the suite, chosen by sorted path so that every runner of a
// CI matrix, whatever order its command line lists the files in, picks the same part.
// Everything here runs on plant-test's main thread.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zeb {

// "K/N" with 1 <= K <= N; throws OptionError naming the text otherwise.
struct Shard {
  int k = 1;
  int n = 1;
};
Shard parse_shard(const std::string& text);

// The paths of shard `s`: the paths sorted, every N-th one starting with the K-th, kept in the
// order they were given.
std::vector<std::string> shard_of(const std::vector<std::string>& paths, const Shard& s);

// How many plants this machine holds at once for -j 0. Scenarios mostly wait on real time: one
// demo plant with its controller costs a few percent of a core and about 25 MB, so the rule is
// eight per core, bounded by the memory that is free (256 MB each, leaving room for the rest)
// and by the processes and open files the user may still have.
int jobs_for_machine();

// The most plants `requested` may start here (the same bounds as above without the rule per
// core); `requested` itself when it fits.
int jobs_that_fit(int requested);

// One scenario for a child: its file, its name as the JUnit file shows it, and the stem of its
// output files as the whole run names them (a child alone could not tell that another
// scenario's name makes the same stem).
struct ChildScenario {
  std::string path;
  std::string name;
  std::string output_stem;
};

// The variable through which a child learns its output stem.
inline constexpr const char* kOutputStemVariable = "PLANT_TEST_OUTPUT_STEM";

struct ParallelPlan {
  std::string program;                 // plant-test itself
  std::vector<std::string> arguments;  // the options every child gets
  std::vector<ChildScenario> scenarios;
  int jobs = 2;
  bool fail_fast = false;               // start no new scenario after a failure
  std::optional<int> monitor_port;      // the first child's monitor port; the next ones count up
  std::string junit;                    // "" for none
  std::string log_file;                 // the run's log; scenario k logs to <stem>.<k><ext>
  std::string work_dir;                 // where the children's JUnit files go meanwhile
};

struct ParallelOutcome {
  int passed = 0;
  int failed = 0;
  int not_run = 0;
  std::string junit_error;  // "" when the JUnit file was written (or none was asked for)
};

// Runs the plan. `print` gets the blocks and progress lines; `interrupted` (Ctrl-C, SIGTERM)
// ends the running children as interrupted scenarios and starts no more.
ParallelOutcome run_parallel(const ParallelPlan& plan, const std::atomic<bool>& interrupted,
                             const std::function<void(const std::string&)>& print);

}  // namespace zeb
