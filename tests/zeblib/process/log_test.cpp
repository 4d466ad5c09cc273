#include "zeblib/process/log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <spdlog/sinks/base_sink.h>
#include <thread>
#include <unistd.h>

#include <cerrno>

#include "zeblib/process/files.h"
#include "zeblib/process/log_limit.h"
#include "zeblib/process/quitfile.h"

namespace zeb {
namespace {

namespace fs = std::filesystem;

// A fresh empty folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("zeb-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps the messages that reach it.
class MessagesSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> messages;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    messages.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}
};

// 20,000 garbage datagrams at 2,000 a second used to write one WARNING each (and every
// 65,507-byte datagram 431 of them): the flood now costs a few lines a second.
TEST(LogFlood, RepeatsOfOneMessageAreSummarisedOnceASecond) {
  auto inner = std::make_shared<MessagesSink>();
  RateLimitSink::Clock::time_point now{};
  auto limited = std::make_shared<RateLimitSink>(std::vector<spdlog::sink_ptr>{inner},
                                                 [&] { return now; });
  spdlog::logger logger("flood", limited);
  for (int i = 0; i < 20000; ++i) {
    logger.warn("err: header, tail or checksum");
    if (i % 4 == 0) logger.warn("err: seq {} {}", i % 256, (i + 9) % 256);
    now += std::chrono::microseconds(500);
  }
  now += std::chrono::seconds(1);
  logger.flush();
  logger.info("exiting");
  const auto& m = inner->messages;
  // Per message and second: the first five and one summary; two messages over ten seconds.
  EXPECT_LE(m.size(), 2u * 10 * (RateLimitSink::kBurst + 1) + 1);
  EXPECT_EQ(std::count(m.begin(), m.end(), "err: header, tail or checksum"), 50);
  EXPECT_EQ(std::count(m.begin(), m.end(),
                       "err: header, tail or checksum (1995 more in the last second)"),
            10);
  EXPECT_EQ(m[0], "err: header, tail or checksum");
  EXPECT_EQ(m[1], "err: seq 0 9");
  EXPECT_EQ(m.back(), "exiting");
  const std::regex seq_summary(R"(err: seq \d+ \d+ \(495 more in the last second\))");
  EXPECT_EQ(std::count_if(m.begin(), m.end(),
                          [&](const std::string& s) { return std::regex_match(s, seq_summary); }),
            10);
}

TEST(LogFlood, LinesThatDifferOnlyInNumbersOrQuotedTextAreOneMessage) {
  struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"err: seq 5 7", "err: seq 250 3", true},
      {"new peer [::ffff:10.0.0.1]:5000", "new peer [::ffff:10.0.0.2]:61000", true},
      {"unable to eval \"(((\", ignoring", "unable to eval \"x\", ignoring", true},
      {"err: seq 5 7", "err: header, tail or checksum", false},
      {"AggregateBin1: got start signal", "CementBin1: got start signal", false},
      {"new peer [2001:db8::a]:5000", "new peer [fe80::1]:61000", true},
      {"forcing 'IORSH_DI_001' to 'abc'", "forcing 'X' to 'a b c d'", true},
      {"value \"unclosed tail", "value \"other tail", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RateLimitSink::message_key(c.a) == RateLimitSink::message_key(c.b), c.same)
        << c.a << " / " << c.b;
  }
}

// Regression: values were logged whole and lines grouped by their first 80 characters, so
// 3,000 requests with distinct 4,000-byte values grew the log by 12 MB in 5 s. Whatever the
// texts, the log now grows by its byte budget.
TEST(LogFlood, DistinctLongTextsStayWithinTheByteBudget) {
  auto inner = std::make_shared<MessagesSink>();
  RateLimitSink::Clock::time_point now{};
  auto limited = std::make_shared<RateLimitSink>(std::vector<spdlog::sink_ptr>{inner},
                                                 [&] { return now; });
  spdlog::logger logger("flood", limited);
  logger.set_level(spdlog::level::trace);
  std::mt19937 rng(7);
  auto text = [&](std::size_t n) {
    std::string t(n, ' ');
    for (char& c : t) c = static_cast<char>('a' + rng() % 26);
    return t;
  };
  struct Case {
    const char* what;
    std::function<void(int)> log;
  };
  const std::vector<Case> cases = {
      {"distinct texts", [&](int) { logger.warn("{}", text(4000)); }},
      {"request values", [&](int) { logger.debug("setting Node1 value to {}", text(4000)); }},
      {"cut request values",
       [&](int) { logger.debug("setting Node1 value to {}", log_cut(text(4000))); }},
  };
  for (const Case& k : cases) {
    inner->messages.clear();
    for (int i = 0; i < 3000; ++i) {
      k.log(i);
      now += std::chrono::microseconds(5000000 / 3000);  // over 5 s, as the audit sent them
    }
    now += std::chrono::seconds(2);
    logger.flush();
    std::size_t bytes = 0;
    for (const std::string& m : inner->messages) bytes += m.size() + 40;
    EXPECT_LT(bytes, 100U * 1024) << k.what;
    EXPECT_NE(std::find_if(inner->messages.begin(), inner->messages.end(),
                           [](const std::string& m) {
                             return m.rfind("log budget of 8192 bytes a second spent: ", 0) == 0;
                           }),
              inner->messages.end())
        << k.what << ": no line says lines were left out";
    now += std::chrono::seconds(10);  // the budget fills up again
  }
  // A CRITICAL line passes even when the budget is spent.
  for (int i = 0; i < 100; ++i) logger.warn("{}", text(1000));
  logger.critical("unhandled exception");
  EXPECT_EQ(inner->messages.back(), "unhandled exception");
  now += std::chrono::seconds(10);
  logger.flush();  // the summary of the lines left out
  // Within the budget nothing is lost: a start-up's burst of lines passes whole.
  inner->messages.clear();
  for (int i = 0; i < 400; ++i) logger.info("creating node {} of kind {}", i, text(40));
  EXPECT_EQ(inner->messages.size(), 400U);
}

TEST(LogCut, LongValuesAreCutAndControlCharactersShown) {
  struct Case {
    std::string text;
    std::string cut;
  };
  const std::string long_ascii(250, 'x');
  std::string long_utf8(199, 'y');
  long_utf8 += "é" + std::string(100, 'z');  // the 200th byte is in the middle of "é"
  const std::vector<Case> cases = {
      {"short", "short"},
      {std::string(200, 'x'), std::string(200, 'x')},
      {long_ascii, std::string(200, 'x') + "…(250 bytes)"},
      {long_utf8, std::string(199, 'y') + "…(301 bytes)"},
      {"two\nlines\r\x1b[31m", "two\\nlines\\r\\x1b[31m"},
  };
  for (const Case& k : cases) EXPECT_EQ(log_cut(k.text), k.cut) << k.text;
  EXPECT_EQ(log_cut("abcdef", 3), "abc…(6 bytes)");
}

// A file that cannot take a line. Writes the first `good` calls, then cuts the next short
// and fails, then writes again once `healed`.
struct ShortWrites {
  int good = 0;
  bool healed = false;
  int calls = 0;
  ssize_t operator()(int fd, const void* data, std::size_t size) {
    ++calls;
    if (healed || calls <= good) return ::write(fd, data, size);
    if (calls == good + 1) return ::write(fd, data, size / 2);
    errno = ENOSPC;
    return -1;
  }
};

// Regression: on a full disk the log's failure showed only on stderr, in the logging library's
// words, and a torn line was left in the file.
TEST(LogFile, AFullDiskLeavesNoTornLineAndCountsTheLostLines) {
  TempDir dir;
  const fs::path file = dir / "sim.log";
  std::vector<std::string> reports;
  auto writes = std::make_shared<ShortWrites>();
  writes->good = 1;
  {
    auto sink = std::make_shared<LogFileSink>(
        file.string(), [&](const std::string& r) { reports.push_back(r); },
        [writes](int fd, const void* d, std::size_t n) { return (*writes)(fd, d, n); });
    sink->set_pattern("%l: %v");
    spdlog::logger logger("file", sink);
    logger.info("first");
    logger.info("second, cut short");
    logger.info("third");
    EXPECT_EQ(sink->lost(), 2U);
    EXPECT_EQ(slurp(file), "info: first\n") << "a torn line is left";
    writes->healed = true;
    logger.info("fourth");
    EXPECT_EQ(sink->lost(), 0U);
  }
  EXPECT_EQ(slurp(file),
            "info: first\n"
            "error: log lines lost while the log file could not be written: 2 (No space left on "
            "device)\n"
            "info: fourth\n");
  EXPECT_EQ(reports,
            (std::vector<std::string>{
                "cannot write the log file " + file.string() +
                    ": No space left on device; its lines are lost until it can be written again",
                "log lines lost while the log file could not be written: 2 (No space left on "
                "device)"}));

  // /dev/full, through the program's own set-up: the console reports in the program's format.
  ::testing::internal::CaptureStderr();
  logging_setup(spdlog::level::debug, "/dev/full", true);
  spdlog::info("lost");
  spdlog::info("lost too");
  logging_setup(spdlog::level::debug, std::nullopt, false);  // closes the file
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string ts = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6})";
  EXPECT_TRUE(std::regex_search(
      err, std::regex(ts + ": ERROR: cannot write the log file /dev/full: No space left on device")))
      << err;
  EXPECT_TRUE(std::regex_search(
      err, std::regex(ts + ": ERROR: 2 log lines lost: the log file /dev/full could not be written")))
      << err;
}

// The log file cannot be opened: the error names it, and the report comes out in the
// program's own line format, not the logging library's.
TEST(Log, LogFileThatCannotBeOpenedIsNamedInTheProgramsFormat) {
  TempDir dir;
  fs::path file = dir / "simulator.log";
  fs::create_directories(file);  // a directory where the file should be
  ::testing::internal::CaptureStderr();
  try {
    logging_setup(spdlog::level::debug, file.string(), true);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
    log_exception(spdlog::level::critical, "unhandled exception", e);
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  logging_setup(spdlog::level::debug, std::nullopt, false);
  const std::string ts = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6})";
  EXPECT_TRUE(std::regex_search(err, std::regex("^" + ts + ": CRITICAL: unhandled exception\n")))
      << err;
}

TEST(Log, LinesCarryLocalTimeLevelAndMessageWithDetailsBelow) {
  TempDir dir;
  fs::path file = dir / "sub/dir/test.log";
  logging_setup(spdlog::level::debug, file.string(), false);
  spdlog::info("exiting");
  spdlog::warn("careful");
  spdlog::critical("bad");
  spdlog::debug("fine");
  log_exception(spdlog::level::err, "unexpected exception", std::runtime_error("boom"));
  spdlog::default_logger()->flush();
  std::string text = slurp(file);
  const std::string ts = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6})";
  EXPECT_TRUE(std::regex_search(text, std::regex("^" + ts + ": INFO: exiting\n"))) << text;
  for (const char* line : {": WARNING: careful\n", ": CRITICAL: bad\n", ": DEBUG: fine\n",
                           ": ERROR: unexpected exception\nstd::runtime_error: boom\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
}

TEST(Log, LevelFiltersLowerMessages) {
  TempDir dir;
  fs::path file = dir / "test.log";
  logging_setup(spdlog::level::warn, file.string(), false);
  spdlog::info("hidden");
  spdlog::warn("shown");
  spdlog::default_logger()->flush();
  std::string text = slurp(file);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("shown"), std::string::npos);
}

TEST(TryFile, FirstExistingRegularFile) {
  TempDir dir;
  std::ofstream(dir / "file").put('x');
  fs::create_directory(dir / "folder");
  EXPECT_EQ(try_file({}), std::nullopt);
  EXPECT_EQ(try_file({(dir / "none").string()}), std::nullopt);
  EXPECT_EQ(try_file({(dir / "folder").string(), (dir / "file").string()}),
            (dir / "file").string());
}

TEST(QuitFile, CheckAndDeleteTakesOnlyRegularFiles) {
  TempDir dir;
  QuitFile q((dir / "quit").string());
  EXPECT_FALSE(q.check_and_delete());
  fs::create_directory(dir / "quit");
  EXPECT_FALSE(q.check_and_delete()) << "a folder named quit is left alone";
  EXPECT_TRUE(fs::is_directory(dir / "quit"));
  fs::remove(dir / "quit");
  std::ofstream(dir / "quit").put('x');
  EXPECT_TRUE(q.check_and_delete());
  EXPECT_FALSE(fs::exists(dir / "quit"));
}

TEST(QuitFileConcurrency, WatcherCallsBackForEachNewFileAndStopsPromptly) {
  TempDir dir;
  QuitFile q((dir / "quit").string());
  std::atomic<int> calls{0};
  q.start_checking([&] { ++calls; }, 0.01);
  EXPECT_THROW(q.start_checking([] {}), std::logic_error);
  for (int round = 1; round <= 2; ++round) {
    std::ofstream(dir / "quit").put('x');
    for (int i = 0; i < 500 && calls < round; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(calls, round);
  }
  auto start = std::chrono::steady_clock::now();
  q.stop_checking();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_THROW(q.stop_checking(), std::logic_error);
  // A second watcher may start once the first has stopped, with the long default interval.
  q.start_checking([] {});
  start = std::chrono::steady_clock::now();
  q.stop_checking();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

// Regression: a quit file that could not be deleted threw inside the watcher thread and the
// program ended in std::terminate. It now still stops the program, and says why it stays.
TEST(QuitFileConcurrency, UndeletableQuitFileIsLoggedAndStillStops) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(10);
  sink->set_pattern("%l: %v");
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
  // A regular file that nobody may delete, not even the superuser.
  QuitFile q("/proc/self/status");
  std::atomic<int> calls{0};
  q.start_checking([&] { ++calls; }, 0.01);
  for (int i = 0; i < 500 && calls == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  q.stop_checking();
  spdlog::set_default_logger(previous);
  EXPECT_EQ(calls, 1) << "one call, then the watcher ends";
  std::vector<std::string> lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("error: unable to delete quit file /proc/self/status: ", 0), 0u)
      << lines[0];
}

}  // namespace
}  // namespace zeb
