// iolink: pokes an I/O unit (or the simulator) from the command line. Sends one OutPacket2 built
// from the arguments and prints the decoded InPacket2; with --watch it keeps exchanging at the
// given rate and prints what changes until Ctrl-C.
#include <docopt/docopt.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <thread>

#include "zeblib/link/io_client.h"
#include "zeblib/link/iolink.h"

namespace {

// docopt reads this text as the grammar of the command line. Options with a [default: ...] hold a
// string even when the user leaves them out, so run() can call asString() on them; --watch has no
// default and has to be tested with isString() first.
const char* const kUsage =
    R"(iolink: send one output packet to an I/O unit and print its answer.

Usage:
  iolink [options] [--do <i=v>]... [--ao <i=v>]...
  iolink -h | --help

Options:
  -h --help                 Show this screen.
  --host <host>             Address of the I/O unit or simulator [default: localhost].
  --port <port>             Its UDP port [default: 2000].
  --do <i=v>                Digital output i (0-127) to v (0 or 1); repeat for more.
  --ao <i=v>                Analog output i (0-63) to v (-32768 to 32767); repeat for more.
  --counters-offset <k>     Pulse counters count digital inputs 8k to 8k+7 [default: 0].
  --counters-reset <mask>   Reset the counters whose bits are set, 0-255 [default: 0].
  --sequence <n>            Sequence number of the first packet, 0-255 [default: 0].
  --timeout <ms>            How long to wait for each answer [default: 500].
  --watch <hz>              Keep exchanging at this rate (0.1-1000 per second) and print
                            what changes; Ctrl-C stops.
)";

// Set by the signal handler and read by the watch loop; the handler does nothing but store the
// flag, as little else is allowed inside a signal handler.
std::atomic<bool> g_stop{false};
extern "C" void on_interrupt(int) { g_stop = true; }

std::vector<std::string> list(const docopt::value& v) {
  return v.isStringList() ? v.asStringList() : std::vector<std::string>{};
}

int run(std::map<std::string, docopt::value>& args) {
  zeb::IoRequest request;
  request.digital = list(args["--do"]);
  request.analog = list(args["--ao"]);
  request.counters_offset = args["--counters-offset"].asString();
  request.counters_reset = args["--counters-reset"].asString();
  // The packet and every number are worked out before the client is created, so a value that is
  // refused ends the program before anything is exchanged.
  const zeb::OutPacket2 packet = zeb::build_out_packet(request);
  const auto port =
      static_cast<uint16_t>(zeb::parse_bounded(args["--port"].asString(), 1, 65535, "--port"));
  const auto sequence =
      static_cast<uint8_t>(zeb::parse_bounded(args["--sequence"].asString(), 0, 255, "--sequence"));
  const std::chrono::milliseconds timeout(
      zeb::parse_bounded(args["--timeout"].asString(), 1, 60000, "--timeout"));
  // Zero stands for a single exchange. It cannot come from --watch, whose lowest accepted rate is
  // 0.1.
  double rate = 0;
  if (args["--watch"].isString()) {
    try {
      rate = std::stod(args["--watch"].asString());
    } catch (const std::exception&) {
      // Text that is no number becomes a rate outside the range, so it ends in the same error as a
      // number that is too small or too large.
      rate = -1;
    }
    // Written as a negated range because std::stod accepts "nan", for which both comparisons are
    // false; testing for < 0.1 or > 1000 would let it through.
    if (!(rate >= 0.1 && rate <= 1000))
      throw zeb::IoArgumentError("--watch must be a rate from 0.1 to 1000 per second");
  }

  zeb::IoClient link(args["--host"].asString(), port, sequence);
  auto reply = link.exchange(packet, timeout);
  if (!reply) {
    std::cerr << "iolink: no answer from " << link.peer() << " within " << timeout.count()
              << " ms\n";
    return 1;
  }
  std::cout << zeb::describe_reply(*reply) << std::flush;
  if (rate == 0) return 0;

  // The reset mask acts once: a counter held in reset would never count.
  zeb::OutPacket2 repeat = packet;
  repeat.counters_reset = 0;
  // The handlers are installed only for watching; until here Ctrl-C has its default effect and
  // ends the program at once.
  std::signal(SIGINT, on_interrupt);
  std::signal(SIGTERM, on_interrupt);
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / rate));
  // Deadlines advance by a fixed period from the first one, so the time an exchange takes does not
  // add up. After a slow exchange the missed deadlines are caught up without sleeping: at 10 per
  // second, a 500 ms timeout that began at 0 leaves the deadlines from 100 to 500 ms already past.
  auto next = std::chrono::steady_clock::now() + period;
  // The baseline for the printed changes. It moves only when an answer arrives, so the first
  // answer after an outage is compared with the last one before it.
  zeb::InPacket2 last = *reply;
  bool answering = true;
  // The flag is tested once per round, so a signal takes effect after the round under way.
  while (!g_stop) {
    std::this_thread::sleep_until(next);
    next += period;
    auto now = link.exchange(repeat, timeout);
    if (!now) {
      // Printed only on the change from answering to silent, so a long outage gives one line
      // instead of one per period.
      if (answering) std::cout << "no answer from " << link.peer() << std::endl;
      answering = false;
      continue;
    }
    if (!answering) std::cout << "answering again" << std::endl;
    answering = true;
    for (const auto& line : zeb::describe_changes(last, *now)) std::cout << line << "\n";
    std::cout << std::flush;
    last = *now;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, docopt::value> args;
  try {
    args =
        docopt::docopt_parse(kUsage, std::vector<std::string>(argv + 1, argv + argc), true, false);
  } catch (const docopt::DocoptExitHelp&) {
    std::cout << kUsage;
    return 0;
  } catch (const docopt::DocoptArgumentError& e) {
    std::cerr << e.what() << "\n\n" << kUsage;
    return 2;
  }
  try {
    return run(args);
  } catch (const zeb::IoArgumentError& e) {
    // A refused option value exits with 2, like a command line that docopt rejects, while other
    // failures share status 1 with a missing answer.
    std::cerr << "iolink: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "iolink: " << e.what() << "\n";
    return 1;
  }
}
