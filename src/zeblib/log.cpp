/*
 * Sets up spdlog's default logger and the form of its lines. logging_setup gathers the output
 * sinks, gives each its level and a formatter from make_formatter, and puts a RateLimitSink in
 * front, so a line travels from the logger through the limiter to the console and the file.
 * ZebFormatter takes the level's spelling from level_name, and log_exception joins an exception's
 * type and text to a message before sending it the same way.
 */
#include "zeblib/log.h"

#include "zeblib/log_limit.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cxxabi.h>

#include <stdexcept>

#include <filesystem>
#include <memory>
#include <typeinfo>
#include <vector>

namespace zeb {

// trace and debug share one name, so a written line does not tell them apart; off falls to the
// default.
const char* level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "NOTSET";
  }
}

namespace {

// The "%*" flag: the level name as the log line spells it.
class ZebFormatter : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<ZebFormatter>();
  }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local);
  // The flag has to be added before set_pattern, which compiles the pattern at once and looks up
  // %* as it does so.
  f->add_flag<ZebFormatter>('*').set_pattern("%Y-%m-%d %H:%M:%S.%f: %*: %v");
  return f;
}

// typeid on the reference yields the dynamic type, so a std::runtime_error caught as
// std::exception is still named as such. The demangled buffer comes from malloc and is released
// with free; if demangling fails, the mangled name is returned.
std::string demangled_type(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? name.get() : mangled;
}

}  // namespace

void logging_setup(spdlog::level::level_enum level, const std::optional<std::string>& fn,
                   bool print_) {
  std::vector<spdlog::sink_ptr> sinks;
  if (print_)
    sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  else
    sinks.push_back(std::make_shared<spdlog::sinks::null_sink_mt>());
  auto install = [&] {
    for (auto& sink : sinks) {
      sink->set_level(level);
      sink->set_formatter(make_formatter());
    }
    std::vector<spdlog::sink_ptr> limited{std::make_shared<RateLimitSink>(sinks)};
    auto logger = std::make_shared<spdlog::logger>("zeb", limited.begin(), limited.end());
    // The logger and the limiter let all levels through; the console and file sinks, set to
    // `level` above, do the filtering.
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  };
  // The console speaks the program's line format before the file is tried, so that a log
  // file that cannot be opened is reported in that format too.
  install();
  if (fn) {
    try {
      std::filesystem::path dir = std::filesystem::path(*fn).parent_path();
      if (!dir.empty()) std::filesystem::create_directories(dir);
      sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(*fn, false));
    } catch (const std::exception& e) {
      throw std::runtime_error("cannot open the log file " + *fn + ": " + e.what());
    }
    // The first limiter got its own copy of `sinks`, so the added file takes effect through a
    // second logger that replaces the first.
    install();
  }
}

void log_exception(spdlog::level::level_enum level, const std::string& message,
                   const std::exception& e) {
  spdlog::log(level, "{}\n{}: {}", message, demangled_type(e), e.what());
}

}  // namespace zeb
