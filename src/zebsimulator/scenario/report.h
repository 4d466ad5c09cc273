// What plant-test hands to CI: a JUnit XML file with one testsuite and one testcase per
// scenario (a scenario that did not run, after --fail-fast or an interrupt, is a skipped
// testcase). Written on the main thread once the scenarios have run (or been interrupted),
// whole or not at all: a failed write leaves the old file as it was.
#pragma once

#include <string>
#include <vector>

namespace zeb {

// One scenario's result as the report shows it.
struct ScenarioResult {
  std::string name;
  std::string file;
  bool passed = false;
  std::string message;                // the failure's reason
  int line = 0;                       // the failing step's line, 0 when none
  double seconds = 0;                 // wall time from its start until its verdict was known
  std::vector<std::string> lines;     // the console lines of the scenario
  std::string controller_output;      // what the controller wrote, when one ran
  std::vector<std::string> warnings;  // checks that passed while a name read no value
  bool skipped = false;               // not run; `message` says why
  // Wall time after the verdict: the controller stopped (its grace time included), the plant
  // and the recording closed. Reported apart from the scenario's own time.
  double teardown_seconds = 0;
};

// `text` as XML 1.0 can carry it, whatever it holds: decoded as UTF-8, every byte that does
// not belong to a well-formed sequence (overlong forms, surrogates, beyond U+10FFFF) and every
// character XML 1.0 does not allow (control characters other than tab and line breaks,
// U+FFFE, U+FFFF) becomes '?'.
std::string xml_text(const std::string& text);

// `text` made safe for a terminal: every control character but the line break and tab (a
// carriage return, an escape sequence, a backspace) and DEL become "\xNN", so that what a
// controller wrote cannot overwrite or recolour plant-test's own lines.
std::string printable_text(const std::string& text);

// Writes the JUnit file; false (with the reason in `error`) when it cannot be written.
// The testsuite's time is `wall_seconds`, the wall time of the whole run; each testcase's time
// is its scenario's until the verdict, with its teardown in a line of its output.
// The file is written to `path` + ".tmp" first and then renamed over `path`.
bool write_junit(const std::string& path, const std::vector<ScenarioResult>& results,
                 double wall_seconds, std::string& error);

// The line of a testcase's output that gives its teardown time.
std::string teardown_line(double seconds);

}  // namespace zeb
