// The program-wide log: every line "<local time to the microsecond>: <LEVEL>: <message>",
// to the console (standard error) and to a log file, levels DEBUG, INFO, WARNING, ERROR and
// CRITICAL. An error's details follow its message on the next lines. Any thread may log; each
// line is written whole. Set up once on the main thread before other threads start.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include <spdlog/common.h>

namespace zeb {

// Replaces the default logger with one that writes at `level` and above to standard error
// (when `print_`) and appends to `fn` (when given), creating the file's directory with its
// parents first. Throws, naming the file, when the directory cannot be made or the file cannot
// be opened; the console then already writes in the program's format. Repeats of one message
// beyond a few a second are counted and summarised once a second (see log_limit.h).
void logging_setup(spdlog::level::level_enum level, const std::optional<std::string>& fn = {},
                   bool print_ = true);

// Logs `message` at `level` with the details of the exception being handled (or `e`) on the
// lines that follow it.
void log_exception(spdlog::level::level_enum level, const std::string& message,
                   const std::exception& e);

// The level names of the log line ("DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL").
const char* level_name(spdlog::level::level_enum level);

}  // namespace zeb
