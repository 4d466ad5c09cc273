// Test vocabulary for the structure derivation: INI texts built from a minimal plant, written to
// a temporary folder, derived, with the derivation's log captured.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zeblib/derive/derive.h"
#include "zeblib/process/log.h"

namespace zeb::testing_derive {

namespace fs = std::filesystem;

// An INI text as ordered sections of "key=value" lines; set() replaces or appends a key.
class Ini {
 public:
  Ini& set(const std::string& section, const std::string& key, const std::string& value) {
    auto& lines = section_lines(section);
    for (auto& [k, v] : lines) {
      if (k == key) {
        v = value;
        return *this;
      }
    }
    lines.emplace_back(key, value);
    return *this;
  }
  Ini& drop(const std::string& section, const std::string& key) {
    auto& lines = section_lines(section);
    std::erase_if(lines, [&](const auto& kv) { return kv.first == key; });
    return *this;
  }
  Ini& drop_section(const std::string& section) {
    std::erase_if(sections_, [&](const auto& s) { return s.first == section; });
    return *this;
  }
  std::string text() const {
    std::string out;
    for (const auto& [name, lines] : sections_) {
      out += "[" + name + "]\n";
      for (const auto& [k, v] : lines) out += k + "=" + v + "\n";
      out += "\n";
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::string>>& section_lines(const std::string& section) {
    for (auto& [name, lines] : sections_)
      if (name == section) return lines;
    sections_.emplace_back(section, std::vector<std::pair<std::string, std::string>>{});
    return sections_.back().second;
  }
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> sections_;
};

// One mixer, nothing else: every class with no scale, bin or silo.
inline Ini minimal_base() {
  Ini ini;
  ini.set("Structure", "Mixers", "1")
      .set("Structure", "Lifts", "0")
      .set("Structure", "Conveyers", "0")
      .set("Structure", "Reservoirs", "0")
      .set("General", "WeighingConveyer", "0");
  for (const char* cls : {"Aggregate", "Admixture", "Cement", "Water"}) {
    ini.set(cls, "Scales", "0").set(cls, "Bins", "0").set(cls, "Silos", "0");
  }
  ini.set("Aggregate", "MoistureProbes", "0");
  ini.set("BinaryInput_Signals", "I_PC", "0");
  ini.set("BinaryOutput_Signals", "O_Mxr1open", "10");
  ini.set("AnalogInput_Signals", "Consistency", "x");
  return ini;
}

// A bin <cls>_Bin<b> on scale 1 with `silos` silos whose outlets and the bin's open output are
// assigned; the class gets one scale with an analog input.
inline void add_bin(Ini& ini, const std::string& cls, const std::string& abbr, int b, int silos,
                    int first_do, bool open_output = true) {
  ini.set(cls, "Scales", "1").set(cls, "Bins", std::to_string(b));
  ini.set(cls, "Silos", std::to_string(silos));
  const std::string section = cls + "_Bin" + std::to_string(b);
  ini.set(section, "CorrespondingScale", "1").set(section, "Silos", std::to_string(silos));
  ini.set("AnalogInput_Signals", cls + "_Scale1", "1");
  int out = first_do;
  for (int s = 1; s <= silos; ++s) {
    ini.set("BinaryOutput_Signals", "O_" + abbr + std::to_string(s) + "intoBin" + std::to_string(b),
            std::to_string(out++));
  }
  ini.set("BinaryOutput_Signals", "O_Bin" + std::to_string(b) + abbr + "open",
          open_output ? std::to_string(out) : "x");
}

// Calibration for analog inputs 0..20 and all eight counters.
inline std::string default_settings() {
  std::string offsets = "[AnalogInput_Offsets]\n", coefficients = "[AnalogInput_Coefficients]\n";
  for (int i = 0; i <= 20; ++i) {
    offsets += "Offset" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    coefficients += "Coefficient" + std::to_string(i) + "=0.5\n";
  }
  std::string counters = "[Counter_Coefficients]\n";
  for (int j = 0; j < 8; ++j)
    counters += "Counter" + std::to_string(j) + "=" + std::to_string(j + 1) + ".0\n";
  return offsets + "\n" + coefficients + "\n" + counters;
}

// The default logger replaced by one that keeps "LEVEL: message" lines, for one test.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(10000)) {
    previous_ = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("derive-test", sink_);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& m : sink_->last_raw()) {
      out.push_back(std::string(level_name(m.level)) + ": " +
                    std::string(m.payload.data(), m.payload.size()));
    }
    return out;
  }
  // The lines that contain `part`.
  std::vector<std::string> matching(const std::string& part) const {
    std::vector<std::string> out;
    for (const std::string& l : lines())
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

// A temporary folder with the three files; removed at the end of the test.
class Files {
 public:
  Files() {
    static int counter = 0;
    dir_ = fs::temp_directory_path() /
           ("zeb-derive-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(dir_);
  }
  ~Files() { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return (dir_ / name).string();
  }
  DerivedPlant derive(const Ini& base, const std::string& parameters = "",
                      const std::string& settings = default_settings()) const {
    return derive_plant(write("base.ini", base.text()), write("parameters.ini", parameters),
                        write("settings.ini", settings));
  }

 private:
  fs::path dir_;
};

// The description of `key`; fails the test when absent.
inline const Map& desc(const DerivedPlant& p, const std::string& key) {
  static const Map empty;
  const Value* v = p.structure.find(key);
  EXPECT_NE(v, nullptr) << key << " is missing";
  return v != nullptr ? v->as_map() : empty;
}

// repr() of a description key, "<absent>" when the key is not there.
inline std::string key_of(const DerivedPlant& p, const std::string& node, const std::string& key) {
  const Value* v = desc(p, node).find(key);
  return v == nullptr ? "<absent>" : v->repr();
}

inline std::vector<std::string> node_keys(const Structure& s) {
  std::vector<std::string> out;
  for (const auto& [k, v] : s) out.push_back(k);
  return out;
}

}  // namespace zeb::testing_derive
