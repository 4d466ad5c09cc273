// The monitor of the built program, on a free port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "process.h"

namespace zeb::e2e {
namespace {

TEST(Monitor, ServesThePlantAndStopsWithTheProgram) {
  Sandbox box;
  // General stands first because the stream check below expects the snapshot to open with it.
  box.write(box.work() / "plant.hjson", R"(
General: {_type: "General", sig_pc: "IORSH_DI_000"}
Final: {_type: "Final"}
)");
  const std::string monitor_port = free_tcp_port();
  const int port = std::stoi(monitor_port);
  // Binds this test's port and a limit of 3 s. Inside, the function needs its e2e:: qualifier,
  // since the plain name already means the lambda being initialised.
  auto http_get = [port](const std::string& target,
                         std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    return e2e::http_get(target, limit, port);
  };
  Process p(ZEB_SIMULATOR_EXE,
            {"--structure-hjson", "plant.hjson", "--port", "0", "--monitor-port", monitor_port,
             "--log-file", "sim.log"},
            box.work());
  ASSERT_TRUE(p.wait_for_log("INFO: starting server")) << p.err();

  std::string page = http_get("/");
  EXPECT_NE(page.find("200 OK"), std::string::npos) << page.substr(0, 200);
  EXPECT_NE(page.find("<html"), std::string::npos) << "the page is found next to the executable";
  std::string stream = http_get("/stream", std::chrono::milliseconds(1200));
  EXPECT_NE(stream.find("data: {\"General\":"), std::string::npos) << stream.substr(0, 300);

  // The answer to the override must show the new value at once, before the cycle takes it away
  // again.
  std::string set = http_get("/simulator/override/do_not_send/1");
  EXPECT_NE(set.find("\"do_not_send\":1"), std::string::npos) << set;
  // The cycle hands the switch to the emulator and clears it.
  for (int i = 0;
       i < 50 && http_get("/simulator").find("\"do_not_send\":null") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The loop above ends both when the switch is cleared and when its 50 tries, 20 ms apart, are
  // used up, so the state is asked once more to tell the two apart.
  EXPECT_NE(http_get("/simulator").find("\"do_not_send\":null"), std::string::npos);

  box.write(box.work() / "quit", "");
  EXPECT_EQ(p.wait(std::chrono::seconds(8)), 0) << p.err();
  // Read only after the process has ended, so that the lines logged during shutdown are in it.
  std::string log = p.err();
  EXPECT_LT(log.find("INFO: exiting"), log.find("DEBUG: server stopped")) << log;
  EXPECT_NE(log.find("DEBUG: web exit"), std::string::npos) << log;
  // With the process gone its port must be closed too, and a request then yields an empty answer.
  EXPECT_EQ(http_get("/"), "") << "nothing listens once the program has ended";
}

}  // namespace
}  // namespace zeb::e2e
