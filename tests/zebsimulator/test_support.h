// Small vocabulary for simulator tests: a plant built from a structure written in code, a pass
// at a chosen time, and reading what the memory holds afterwards.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <vector>

#include <string>

#include "zeblib/config/structure.h"
#include "zeblib/link/signal_memory.h"
#include "zebsimulator/core/cycle.h"
#include "zebsimulator/core/registry.h"
#include "zebsimulator/equipment/class_table.h"

namespace zeb::testing {

// The nodes of the bundled demo plant.
inline NodeMap demo_plant() {
  return make_objs(
      structure_from_structure_hjson_pre(ZEB_TEST_DATA_DIR "/../../examples/demo/structure.hjson"), class_table());
}

// A registry built with make_objs from `structure`, a fresh memory and a simulated clock.
class Plant {
 public:
  explicit Plant(const Structure& structure) : objs(make_objs(structure, class_table())) {}

  // One pass at t += dt.
  void pass(double dt = 0.01) {
    t += dt;
    tick_all(objs, t, dt, mem);
  }
  // Passes of `dt` until `seconds` have gone by.
  void run_for(double seconds, double dt = 0.01) {
    for (double done = 0; done < seconds - 1e-9; done += dt) pass(dt);
  }
  Value sig(const std::string& name) const { return mem.get(name); }
  void set(const std::string& name, Value v) { mem.set(name, std::move(v)); }
  Node& node(const std::string& key) { return objs.at(key); }

  NodeMap objs;
  SignalMemory mem;
  double t = 100.0;
};

// A clock that moves only when the cycle sleeps.
class FakeClock : public Clock {
 public:
  double now() override { return now_; }
  void sleep_until(double t) override {
    ++sleeps;
    if (t > now_) now_ = t;
  }
  void advance(double dt) { now_ += dt; }
  int sleeps = 0;

 private:
  double now_ = 50.0;
};

// Routes the default logger into memory while it lives, at every level; lines read
// "level: message" without their line end ("info: Mixer1: mixer started").
class LogCapture {
 public:
  LogCapture()
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)),
        previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    sink_->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%l: %v", spdlog::pattern_time_type::local, std::string()));
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  // How many lines equal `line` exactly.
  int count(const std::string& line) const {
    int n = 0;
    for (const auto& l : lines()) n += l == line;
    return n;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace zeb::testing
