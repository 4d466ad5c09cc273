// The plant structure derived from the control system's own configuration: base.ini says which
// equipment exists and how its signals are wired, parameters.ini supplies equipment parameters
// and settings.ini the calibration of analog inputs and pulse counters. The derivation is a
// fixed sequence of steps, each a function over the Structure being built, so that each can be
// tested alone; structure_from_base_ini_pre runs them in order. Every step logs to the program
// log. Runs once at start-up (or in the derive-structure tool) on one thread.
//
// The steps check nothing beyond what they need to go on: a configuration the equipment cannot
// run with (a silo without outlet, a sink into a missing node, ...) is reported by
// derivation_gaps, which start-up consults before it builds the plant.
#pragma once

#include <string>
#include <vector>

#include "zeblib/config/structure.h"
#include "zeblib/link/signals.h"
#include "zeblib/value/value.h"

namespace zeb {

class ZebConfigParser;

// What the steps share besides the structure: the open configuration files, the silo-to-bin map,
// the parameters map (filled by the parameters import) and the gaps found on the way.
struct DeriveContext {
  const ZebConfigParser& base;
  const ZebConfigParser& settings;
  std::string parameters_ini_fn;
  SiloToBin silo_to_bin;
  // node key -> (parameters.ini key -> value); empty until import_parameters has run.
  Map params;
  // Plain-words reports of configurations the derived plant could not run with.
  std::vector<std::string> gaps;
};

// The derived structure with the gaps the steps noticed on the way.
struct DerivedPlant {
  Structure structure;
  std::vector<std::string> gaps;
};

// Runs every step in order. Reader errors (a missing mandatory section or key, a value that is
// not a number, a malformed file) propagate. A file that cannot be opened reads as empty.
DerivedPlant derive_plant(const std::string& base_ini_fn, const std::string& parameters_ini_fn,
                          const std::string& settings_ini_fn);

// The derived structure alone.
Structure structure_from_base_ini_pre(const std::string& base_ini_fn,
                                      const std::string& parameters_ini_fn,
                                      const std::string& settings_ini_fn);

// Every problem of a derived plant that would stop its wiring or make a node fail in its first
// tick, each saying what is wrong and where to fix it: the gaps of the steps followed by those
// found in the finished structure. Empty when the plant can run.
std::vector<std::string> derivation_gaps(const DerivedPlant& plant);

// Throws StructureError listing every gap, one per line, when there is any.
void check_derived_plant(const DerivedPlant& plant);

// ---------------------------------------------------------------------------------------------
// The steps, in the order the derivation runs them.

// "General", "Final" and "Other".
void add_plant_wide_nodes(Structure& stru, DeriveContext& ctx);
// "Mixer<i>" for [Structure] Mixers.
void add_mixers(Structure& stru, DeriveContext& ctx);
// "Lift<i>" for [Structure] Lifts.
void add_lifts(Structure& stru, DeriveContext& ctx);
// "Conveyer<i>" for [Structure] Conveyers.
void add_conveyers(Structure& stru, DeriveContext& ctx);
// "AggregateReservoir<i>" (dosing bins) for [Structure] Reservoirs.
void add_reservoirs(Structure& stru, DeriveContext& ctx);
// "TruckChangeHorn" and "Semaphore1" when their outputs are assigned.
void add_horn_and_semaphore(Structure& stru, DeriveContext& ctx);
// "MoistureProbe<i>" for [Aggregate] MoistureProbes (or HumidityProbes).
void add_moisture_probes(Structure& stru, DeriveContext& ctx);
// "Thermometer<i>" for those of 1..20 whose input is assigned.
void add_thermometers(Structure& stru, DeriveContext& ctx);
// Scales, bins and silos of every material class.
void add_scales_bins_silos(Structure& stru, DeriveContext& ctx);
// Silo outlets into bins, bin signals, fast, vibration and aeration outputs of silos.
void add_outlets_and_bin_signals(Structure& stru, DeriveContext& ctx);
// Sinks of the reservoirs and the conveyers.
void set_reservoir_and_conveyer_sinks(Structure& stru, DeriveContext& ctx);
// Sinks of the dosing bins.
void set_bin_sinks(Structure& stru, DeriveContext& ctx);
// Bins without an open output that pour into a lift: removed, their scale moves to the lift.
void weigh_in_lifts(Structure& stru, DeriveContext& ctx);
// The other bins without an open output become flowmeters appended at the end.
void replace_bins_by_flowmeters(Structure& stru, DeriveContext& ctx);
// parameters.ini into the descriptions, then the mixers' lubrication interval.
void import_parameters(Structure& stru, DeriveContext& ctx);
// "AggregateBin1" becomes a weighing conveyer when [General] WeighingConveyer is set.
void morph_weighing_conveyer(Structure& stru, DeriveContext& ctx);
// Malfunction input and timing of "Conveyer1".
void time_conveyer(Structure& stru, DeriveContext& ctx);
// "Chute1" behind "Mixer1" when any chute signal is assigned.
void add_chute(Structure& stru, DeriveContext& ctx);
// "WaterAdditionalSilo" and, with a meter, "WaterAdditionalFlowmeter".
void add_additional_water(Structure& stru, DeriveContext& ctx);

}  // namespace zeb
