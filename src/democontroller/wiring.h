// Which signal is which on the demo plant, read from its structure document: the controller
// never hard-codes an index. Finds the dosing paths (silo -> weighed bin, or silo -> pulse
// meter), the bins' discharge, the belt, the mixer, the chute and the sensors, with the
// calibration each reading needs. Plain data, built once at start-up.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "zeblib/value/errors.h"

namespace zeb::demo {

// The structure does not describe a plant the demo controller can drive; the message names
// the node and key at fault.
class WiringError : public Error {
 public:
  using Error::Error;
};

// Physical value = (raw - offset) * coefficient, the controller's side of a transmitter.
struct Calibration {
  double coefficient = 1;
  double offset = 0;
  double value(int raw) const { return (raw - offset) * coefficient; }
};

// A signal index within the exchanged range: digital 0-127, analog 0-63.
using Index = int;

struct Scale {
  std::string key;
  Index sig = 0;  // analog input
  Calibration cal;
};

struct Bin {
  std::string key;
  Index open = 0;                  // digital output
  std::optional<Index> is_closed;  // digital input
  int scale = -1;                  // into DemoWiring::scales
};

struct PulseMeter {
  std::string key;
  Index pulse = 0;  // digital input, counted by counter pulse % 8 in block pulse / 8
  double pulse_coefficient = 1;
};

// One silo and where its material is measured: exactly one of `bin` (weighed) and `meter`.
struct Silo {
  std::string key;
  std::string material;
  Index open = 0;
  std::optional<Index> is_open, is_closed;
  int bin = -1;    // into DemoWiring::bins
  int meter = -1;  // into DemoWiring::meters
};

struct Conveyer {
  std::string key;
  Index start = 0;  // run command
  std::optional<Index> is_running, is_empty;
  double length_sec = 0;
};

struct Mixer {
  std::string key;
  Index start = 0;
  std::optional<Index> stop;
  Index open = 0;
  std::optional<Index> close;
  std::optional<Index> is_running, is_closed;
  std::vector<Index> is_open;  // bay position sensors, the fully open one last
  Index level = 0;             // analog input, 8191 = full vessel
  std::optional<Index> consistency, moisture;
  double start_duration = 3;  // seconds from the start command to running
  double stop_duration = 1;
};

struct Chute {
  std::string key;
  std::optional<Index> extend, retract, is_extended, is_retracted;
};

// An analog reading shown in the batch report (moisture probe, thermometer).
struct Sensor {
  std::string key;
  std::string kind;  // "MoistureProbe" or "Thermometer"
  Index sig = 0;
  Calibration cal;
};

struct DemoWiring {
  std::vector<Silo> silos;
  std::vector<Bin> bins;
  std::vector<Scale> scales;
  std::vector<PulseMeter> meters;
  std::optional<Conveyer> conveyer;
  Mixer mixer;
  std::optional<Chute> chute;
  std::vector<Sensor> sensors;

  const Silo& silo(const std::string& key) const;  // WiringError when there is none
};

// Reads the wiring from a parsed structure document. Throws WiringError.
DemoWiring read_wiring(const nlohmann::ordered_json& structure);

// "IORSH_DI_014" -> 14 for kind "DI"; WiringError naming `where` when the name is of another
// kind or outside the exchanged range.
Index signal_index(const std::string& name, const std::string& kind, const std::string& where);

}  // namespace zeb::demo
