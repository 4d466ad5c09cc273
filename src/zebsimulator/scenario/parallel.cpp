#include "zebsimulator/scenario/parallel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <pugixml.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "zeblib/record/record_stream.h"
#include "zeblib/record/whole_file.h"
#include "zeblib/value/errors.h"

namespace zeb {

namespace {

constexpr int kPlantsPerCore = 8;
// What one scenario may take at most: plant-test with its plant (about 25 MB), the shell and the
// controller, with room to spare.
constexpr long kBytesPerPlant = 256L << 20;
// Threads and processes one scenario runs: plant-test's threads, the shell, the controller.
constexpr long kTasksPerPlant = 16;
// A console block keeps at most this much of a child's output.
constexpr size_t kBlockLimit = 4 << 20;

long available_memory() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  long kb = 0;
  std::string unit;
  while (in >> key >> kb >> unit) {
    if (key == "MemAvailable:") return kb * 1024;
  }
  return 0;
}

long limit_of(int resource) {
  rlimit r{};
  if (::getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<long>(r.rlim_cur);
}

// The bounds that hold whatever the rule per core says.
int machine_bound() {
  long bound = 100000;
  if (long mem = available_memory(); mem > 0) bound = std::min(bound, mem / kBytesPerPlant);
  if (long tasks = limit_of(RLIMIT_NPROC); tasks > 0) bound = std::min(bound, tasks / kTasksPerPlant);
  // Each running child holds one pipe end here; keep room for the program's own files.
  if (long files = limit_of(RLIMIT_NOFILE); files > 0) bound = std::min(bound, (files - 64) / 2);
  return static_cast<int>(std::max(1L, bound));
}

std::string exit_text(int status) {
  if (WIFEXITED(status)) return "status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

bool is_summary_line(const std::string& line) {
  // The child's own closing line ("1 passed, 0 failed"): the parent prints one for the run.
  size_t i = 0;
  while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
  return i > 0 && line.compare(i, 9, " passed, ") == 0 &&
         line.find(" failed") != std::string::npos;
}

struct Child {
  size_t index = 0;  // into the plan's scenarios
  int slot = 0;      // which monitor port it has
  pid_t pid = -1;
  int fd = -1;       // its standard output and error
  bool eof = false;
  bool exited = false;
  int status = 0;
  std::string output;
  size_t left_out = 0;
  std::string junit;  // its own JUnit file
};

void take_output(Child& c) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(c.fd, buf, sizeof buf);
    if (n > 0) {
      const size_t room = kBlockLimit > c.output.size() ? kBlockLimit - c.output.size() : 0;
      const size_t keep = std::min(room, static_cast<size_t>(n));
      c.output.append(buf, keep);
      c.left_out += static_cast<size_t>(n) - keep;
      continue;
    }
    if (n == 0) {
      c.eof = true;
      ::close(c.fd);
      c.fd = -1;
    }
    return;  // EAGAIN: nothing more for now
  }
}

// Starts the child of `c`; false with errno kept when the system cannot start one now.
bool start_child(const ParallelPlan& plan, Child& c) {
  std::vector<std::string> args = {plan.program};
  args.insert(args.end(), plan.arguments.begin(), plan.arguments.end());
  args.push_back("--junit");
  args.push_back(c.junit);
  if (!plan.log_file.empty()) {
    const std::filesystem::path log(plan.log_file);
    args.push_back("--log-file");
    args.push_back((log.parent_path() / (log.stem().string() + "." + std::to_string(c.index + 1) +
                                         log.extension().string()))
                       .string());
  }
  // Every slot's port was checked before the run; 0 gives each plant a free one.
  if (plan.monitor_port) {
    args.push_back("--monitor");
    args.push_back("--monitor-port");
    args.push_back(std::to_string(*plan.monitor_port == 0 ? 0 : *plan.monitor_port + c.slot));
  }
  args.push_back(plan.scenarios[c.index].path);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The environment is made here: between fork and exec only async-signal-safe calls may run.
  std::string stem = std::string(kOutputStemVariable) + "=" + plan.scenarios[c.index].output_stem;
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, kOutputStemVariable, std::strlen(kOutputStemVariable)) != 0)
      envp.push_back(*e);
  envp.push_back(stem.data());
  envp.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    errno = err;
    return false;
  }
  if (pid == 0) {
    // A child outlives no plant-test: it is told to stop (and stops its controller) when the
    // parent dies, whatever way.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  c.pid = pid;
  c.fd = fds[0];
  return true;
}

// The child's testcases, or one made here when its JUnit file is missing or unreadable.
void add_testcases(pugi::xml_node suite, const ParallelPlan& plan, const Child& c,
                   const std::string& block) {
  pugi::xml_document doc;
  if (doc.load_file(c.junit.c_str())) {
    bool any = false;
    for (pugi::xpath_node tc : doc.select_nodes("//testcase")) {
      suite.append_copy(tc.node());
      any = true;
    }
    if (any) return;
  }
  const ChildScenario& s = plan.scenarios[c.index];
  pugi::xml_node tc = suite.append_child("testcase");
  tc.append_attribute("name") = s.name.c_str();
  tc.append_attribute("classname") = std::filesystem::path(s.path).stem().string().c_str();
  tc.append_attribute("file") = s.path.c_str();
  tc.append_attribute("time") = "0.000";
  const std::string why = "plant-test ended with " + exit_text(c.status) + " and no report";
  pugi::xml_node failure = tc.append_child("failure");
  failure.append_attribute("message") = why.c_str();
  failure.text() = (s.path + ": " + why).c_str();
  // The block went through the console already; the same bytes may hold anything, so only
  // printable text and line breaks go into the file.
  std::string clean;
  for (unsigned char ch : block) clean += (ch >= 0x20 && ch < 0x7f) || ch == '\n' ? char(ch) : '?';
  if (!clean.empty()) tc.append_child("system-out").text() = clean.c_str();
}

void add_not_run(pugi::xml_node suite, const ChildScenario& s) {
  pugi::xml_node tc = suite.append_child("testcase");
  tc.append_attribute("name") = s.name.c_str();
  tc.append_attribute("classname") = std::filesystem::path(s.path).stem().string().c_str();
  tc.append_attribute("file") = s.path.c_str();
  tc.append_attribute("time") = "0.000";
  tc.append_child("skipped").append_attribute("message") = "not run";
}

// One testsuite of every testcase in the order of the plan, its counts taken from them.
// The testsuite's time is `wall_seconds`, the wall time of the whole run: the scenarios ran
// side by side, so the sum of their times would overstate it.
std::string merged_junit(const ParallelPlan& plan, const std::vector<const Child*>& by_index,
                         const std::vector<std::string>& blocks, double wall_seconds) {
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  pugi::xml_node suite = doc.append_child("testsuites").append_child("testsuite");
  suite.append_attribute("name") = "plant-test";
  for (size_t i = 0; i < plan.scenarios.size(); ++i) {
    if (by_index[i])
      add_testcases(suite, plan, *by_index[i], blocks[i]);
    else
      add_not_run(suite, plan.scenarios[i]);
  }
  int tests = 0, failures = 0, errors = 0, skipped = 0;
  for (pugi::xml_node tc : suite.children("testcase")) {
    ++tests;
    failures += tc.child("failure") ? 1 : 0;
    errors += tc.child("error") ? 1 : 0;
    skipped += tc.child("skipped") ? 1 : 0;
  }
  char time[32];
  std::snprintf(time, sizeof time, "%.3f", wall_seconds);
  suite.append_attribute("tests") = tests;
  suite.append_attribute("failures") = failures;
  suite.append_attribute("errors") = errors;
  suite.append_attribute("skipped") = skipped;
  suite.append_attribute("time") = time;
  std::ostringstream out;
  doc.save(out, "  ");
  return out.str();
}

}  // namespace

Shard parse_shard(const std::string& text) {
  const size_t slash = text.find('/');
  auto number = [&](const std::string& part) {
    if (part.empty() || part.size() > 6 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw OptionError("--shard " + text + ": expected K/N with 1 <= K <= N");
    return std::stoi(part);
  };
  if (slash == std::string::npos)
    throw OptionError("--shard " + text + ": expected K/N with 1 <= K <= N");
  Shard s{number(text.substr(0, slash)), number(text.substr(slash + 1))};
  if (s.k < 1 || s.n < 1 || s.k > s.n)
    throw OptionError("--shard " + text + ": expected K/N with 1 <= K <= N");
  return s;
}

std::vector<std::string> shard_of(const std::vector<std::string>& paths, const Shard& s) {
  std::vector<size_t> order(paths.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return paths[a] < paths[b]; });
  std::vector<bool> mine(paths.size(), false);
  for (size_t rank = 0; rank < order.size(); ++rank)
    if (static_cast<int>(rank % static_cast<size_t>(s.n)) == s.k - 1) mine[order[rank]] = true;
  std::vector<std::string> out;
  for (size_t i = 0; i < paths.size(); ++i)
    if (mine[i]) out.push_back(paths[i]);
  return out;
}

int jobs_for_machine() {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::min(cores * kPlantsPerCore, machine_bound());
}

int jobs_that_fit(int requested) { return std::min(requested, machine_bound()); }

namespace {

// A parallel run as it goes: the children running, those finished, and the slots (monitor
// ports) they hold.
class ParallelRun {
 public:
  ParallelRun(const ParallelPlan& plan, const std::atomic<bool>& interrupted,
              const std::function<void(const std::string&)>& print)
      : plan_(plan),
        interrupted_(interrupted),
        print_(print),
        by_index_(plan.scenarios.size(), nullptr),
        blocks_(plan.scenarios.size()),
        slot_busy_(static_cast<size_t>(std::max(1, plan.jobs)), false) {}

  ParallelOutcome run();

 private:
  // Starts children while slots are free and scenarios wait.
  void start_children();
  // Waits a little for output, then takes what came and notes the children that ended.
  void poll_children();
  // Every child that ended and whose output is all read is finished.
  void finish_ended();
  // The child's block on the console (its lines but its summary), then the progress line.
  void finish(std::unique_ptr<Child> c);
  void write_junit();
  bool passed(const Child& c) const {
    return WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0;
  }

  const ParallelPlan& plan_;
  const std::atomic<bool>& interrupted_;
  const std::function<void(const std::string&)>& print_;
  // When the run began: the JUnit testsuite's time is the wall time since.
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  ParallelOutcome outcome_;
  std::vector<std::unique_ptr<Child>> finished_;
  std::vector<const Child*> by_index_;
  std::vector<std::string> blocks_;
  std::vector<std::unique_ptr<Child>> running_;
  std::vector<bool> slot_busy_;
  size_t next_ = 0;
  bool stop_starting_ = false;
};

void ParallelRun::finish(std::unique_ptr<Child> c) {
  std::string block;
  std::istringstream lines(c->output);
  for (std::string line; std::getline(lines, line);)
    if (!is_summary_line(line)) block += line + "\n";
  if (c->left_out > 0)
    block += "... (" + std::to_string(c->left_out) + " more bytes of output left out)\n";
  if (!passed(*c) && !(WIFEXITED(c->status) && WEXITSTATUS(c->status) == 1))
    block += "plant-test of " + plan_.scenarios[c->index].path + " ended with " +
             exit_text(c->status) + "\n";
  (passed(*c) ? outcome_.passed : outcome_.failed) += 1;
  if (!block.empty() && block.back() == '\n') block.pop_back();
  print_(block);
  blocks_[c->index] = block;
  slot_busy_[static_cast<size_t>(c->slot)] = false;
  by_index_[c->index] = c.get();
  finished_.push_back(std::move(c));
  print_(std::to_string(finished_.size()) + "/" + std::to_string(plan_.scenarios.size()) +
         " done, " + std::to_string(outcome_.failed) + " failed, " +
         std::to_string(running_.size()) + " running");
}

void ParallelRun::start_children() {
  const size_t total = plan_.scenarios.size();
  while (!stop_starting_ && next_ < total && running_.size() < slot_busy_.size()) {
    auto c = std::make_unique<Child>();
    c->index = next_;
    c->slot = static_cast<int>(std::find(slot_busy_.begin(), slot_busy_.end(), false) -
                               slot_busy_.begin());
    c->junit =
        (std::filesystem::path(plan_.work_dir) / (std::to_string(next_) + ".xml")).string();
    if (!start_child(plan_, *c)) {
      const int err = errno;
      // The system holds no more processes for now: wait for a running one to end.
      if (!running_.empty() && (err == EAGAIN || err == ENOMEM || err == EMFILE)) return;
      c->status = 127 << 8;
      c->output = std::string("plant-test: cannot start a plant for ") +
                  plan_.scenarios[next_].path + ": " + std::strerror(err) + "\n";
      ++next_;
      finish(std::move(c));
      continue;
    }
    slot_busy_[static_cast<size_t>(c->slot)] = true;
    running_.push_back(std::move(c));
    ++next_;
  }
}

void ParallelRun::poll_children() {
  std::vector<pollfd> fds;
  for (auto& c : running_)
    if (c->fd >= 0) fds.push_back({c->fd, POLLIN, 0});
  if (!fds.empty())
    ::poll(fds.data(), fds.size(), 100);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (auto& c : running_) {
    if (c->fd >= 0) take_output(*c);
    if (c->exited) continue;
    int status = 0;
    if (::waitpid(c->pid, &status, WNOHANG) == c->pid) {
      c->exited = true;
      c->status = status;
    }
  }
}

void ParallelRun::finish_ended() {
  for (size_t i = 0; i < running_.size();) {
    if (running_[i]->exited && running_[i]->eof) {
      auto c = std::move(running_[i]);
      running_.erase(running_.begin() + static_cast<long>(i));
      finish(std::move(c));
    } else {
      ++i;
    }
  }
}

void ParallelRun::write_junit() {
  if (plan_.junit.empty()) return;
  try {
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    replace_file(plan_.junit, merged_junit(plan_, by_index_, blocks_, wall));
  } catch (const std::exception& e) {
    outcome_.junit_error = e.what();
  }
}

ParallelOutcome ParallelRun::run() {
  const size_t total = plan_.scenarios.size();
  bool told_to_stop = false;
  while (next_ < total || !running_.empty()) {
    stop_starting_ = interrupted_.load() || (plan_.fail_fast && outcome_.failed > 0);
    if (interrupted_.load() && !told_to_stop) {
      for (auto& c : running_) ::kill(c->pid, SIGTERM);
      told_to_stop = true;
    }
    start_children();
    poll_children();
    finish_ended();
    if (stop_starting_ && running_.empty()) break;
  }
  outcome_.not_run = static_cast<int>(total - finished_.size());
  write_junit();
  return outcome_;
}

}  // namespace

ParallelOutcome run_parallel(const ParallelPlan& plan, const std::atomic<bool>& interrupted,
                             const std::function<void(const std::string&)>& print) {
  return ParallelRun(plan, interrupted, print).run();
}

}  // namespace zeb
