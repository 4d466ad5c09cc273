// What a derived plant lacks to run: configurations the derivation passes through unchecked
// but the wiring or a node's first tick would fail on, each told in plain words with the place
// in the configuration files that fixes it.
#include <spdlog/fmt/fmt.h>

#include <optional>
#include <string>
#include <vector>

#include "zeblib/derive/derive.h"
#include "zeblib/derive/derive_internal.h"
#include "zeblib/link/signals.h"

namespace zeb {

using derive::text_of;
using derive::type_of;

namespace {

// A node key "<class><kind><n>" taken apart, for keys such as "AggregateSilo3".
struct KeyParts {
  // The class name as kMaterialClasses spells it. The messages build section names such as
  // [Aggregate_Bin3] from it.
  std::string cls;
  // The short form of the class, needed where a message names a signal, since output names such as
  // O_<abbr><n>intoBin<b> carry it instead of the full name.
  std::string abbr;
  int n = 0;
};

// Tries each material class as a prefix, then `kind`, and takes what is left as the number.
// "AggregateSilo3" with kind "Silo" loses "Aggregate", then "Silo", and leaves 3. A key of another
// kind, or without a material class such as "Mixer1", gives nullopt, which the callers use to
// choose their wording.
std::optional<KeyParts> parse_key(std::string_view key, std::string_view kind) {
  for (const MaterialClass& mc : kMaterialClasses) {
    if (!key.starts_with(mc.name)) continue;
    std::string_view rest = key.substr(mc.name.size());
    if (!rest.starts_with(kind)) continue;
    rest.remove_prefix(kind.size());
    // At most six digits keep n at 999999 or less, so the int below cannot overflow. An empty rest
    // means the key has no number.
    if (rest.empty() || rest.size() > 6) continue;
    int n = 0;
    for (char c : rest) {
      // A class and kind that match but are followed by anything except digits end the search at
      // once; no further class is tried.
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return KeyParts{std::string(mc.name), std::string(mc.abbreviation), n};
  }
  return std::nullopt;
}

// Why `key` pours into `target`, which is missing, and how to fix it.
std::string missing_sink(const Structure& stru, const std::string& key, const std::string& target) {
  // Both keys are tried as the kinds that have a specific remedy. Whichever parses selects the
  // message below, and the last return covers every other pair.
  const auto source_bin = parse_key(key, "Bin");
  const auto source_silo = parse_key(key, "Silo");
  const auto bin = parse_key(target, "Bin");
  // An admixture bin may empty into a water bin. If a WaterFlowmeter of the same number exists,
  // the water bin was described but replaced for lack of an open output, so the message adds that
  // cause to the two remedies.
  if (source_bin && source_bin->cls == "Admixture" && bin && bin->cls == "Water") {
    std::string why = stru.contains(fmt::format("WaterFlowmeter{}", bin->n))
                          ? fmt::format(
                                " (it became WaterFlowmeter{} because O_Bin{}WTRopen is "
                                "unassigned)",
                                bin->n, bin->n)
                          : std::string();
    return fmt::format(
        "{} pours into {}, which the plant does not have{}: change Target in [Admixture_Bin{}] "
        "of base.ini, or give the plant {} with its open output O_Bin{}WTRopen",
        key, target, why, source_bin->n, target, bin->n);
  }
  // The number of the missing bin is the least count that would create it: a silo pouring into bin
  // 4 asks for Bins of at least 4. The other remedy is to drop the output that links the two.
  if (source_silo && bin) {
    return fmt::format(
        "{} pours into {}, which the plant does not have: raise [{}] Bins in base.ini to at least "
        "{} or unassign O_{}{}intoBin{} in [BinaryOutput_Signals]",
        key, target, bin->cls, bin->n, source_silo->abbr, source_silo->n, bin->n);
  }
  return fmt::format("{} pours into {}, which is not a node of the derived plant", key, target);
}

// Why `key` is weighed on `target`, which is missing, and how to fix it.
std::string missing_scale(const Structure& stru, const std::string& key,
                          const std::string& target) {
  // This search must come before the general advice. Replacing a bin by a flowmeter also erases
  // the bin's scale, so a second bin sharing that scale is left naming a node that is gone.
  // Raising the number of scales would not help there, and `_params_from_k` of the flowmeter still
  // tells which scale it was.
  for (const auto& [other, v] : stru) {
    if (v.is_map() && type_of(v.as_map()) == "Flowmeter" &&
        text_of(v.as_map(), "_params_from_k") == target) {
      return fmt::format(
          "{} is weighed on {}, which was removed when {} replaced a bin without open output: "
          "give the bins separate scales (CorrespondingScale in base.ini) or assign that bin's "
          "open output",
          key, target, other);
    }
  }
  // No flowmeter took the scale over, so it never came out of the configuration: either the bin
  // names a wrong number or too few scales are counted.
  const auto bin = parse_key(key, "Bin");
  const auto scale = parse_key(target, "Scale");
  if (bin && scale) {
    return fmt::format(
        "{} is weighed on {}, which the plant does not have: change CorrespondingScale in "
        "[{}_Bin{}] of base.ini or raise [{}] Scales to at least {}",
        key, target, bin->cls, bin->n, bin->cls, scale->n);
  }
  return fmt::format("{} is weighed on {}, which is not a node of the derived plant", key, target);
}

// Without Mixer1 most of the plant has nowhere to pour; said once, naming what pours into it.
void note_missing_mixer(const Structure& stru, std::vector<std::string>& gaps) {
  // Gathers the pouring nodes in the order of the structure, so that one message can list them all
  // instead of one message for each.
  std::vector<std::string> into_mixer;
  for (const auto& [key, v] : stru) {
    if (v.is_map() && text_of(v.as_map(), "sink") == "Mixer1") into_mixer.push_back(key);
  }
  // A plant in which nothing pours into Mixer1 is not faulted for lacking it, unless it has
  // Chute1, which is reported even with an empty list of names.
  if (into_mixer.empty() && !stru.contains("Chute1")) return;
  std::string names;
  for (const std::string& k : into_mixer) names += (names.empty() ? "" : ", ") + k;
  gaps.push_back(
      fmt::format("the plant has no Mixer1{}{}: set [Structure] Mixers in base.ini to at least 1",
                  names.empty() ? "" : ", into which pour ", names));
}

// The nodes `key` names (its sink, scale, overflow and moisture probe) that the plant lacks.
// A missing Mixer1 is told once elsewhere when `no_mixer`.
void note_missing_targets(const Structure& stru, const std::string& key, const Map& d,
                          bool no_mixer, std::vector<std::string>& gaps) {
  // text_of gives "" for a link that is absent or null, so a node without a sink, scale, overflow
  // or probe is no gap here. Only a link that names a node the structure lacks is reported.
  const std::string sink = text_of(d, "sink");
  if (!sink.empty() && !stru.contains(sink) && !(no_mixer && sink == "Mixer1")) {
    gaps.push_back(missing_sink(stru, key, sink));
  }
  const std::string scale = text_of(d, "scale");
  if (!scale.empty() && !stru.contains(scale)) gaps.push_back(missing_scale(stru, key, scale));
  const std::string overflow = text_of(d, "overflows_to");
  if (!overflow.empty() && !stru.contains(overflow)) {
    // Only a bin key yields a section name; for another key the message falls back to an empty
    // class and number 0 rather than reading an empty optional.
    const auto bin = parse_key(key, "Bin");
    gaps.push_back(
        fmt::format("{} overflows into {}, which the plant does not have: change OverflowsToBin in "
                    "[{}_Bin{}] of base.ini",
                    key, overflow, bin ? bin->cls : "", bin ? bin->n : 0));
  }

  const std::string probe = text_of(d, "moisture_probe");
  if (!probe.empty() && !stru.contains(probe)) {
    gaps.push_back(fmt::format(
        "{} takes its moisture from {}, which the plant does not have: change "
        "HumidityProbe_Number in the silo's section of parameters.ini or raise [Aggregate] "
        "MoistureProbes in base.ini",
        key, probe));
  }
}

// A mixer without volume, a lift or a conveyer without the signals that move it.
void note_undriven(const std::string& key, const Map& d, const std::string& type,
                   std::vector<std::string>& gaps) {
  // Only Mixer1 can be mended in parameters.ini, so a second mixer without volume gets different
  // advice.
  if (type == "Mixer" && !d.get("volume", Value()).truthy()) {
    gaps.push_back(
        key == "Mixer1"
            ? std::string("Mixer1 has no volume: set Volume in [Mixer] of parameters.ini")
            : fmt::format("{} has no volume: parameters.ini gives the [Mixer] parameters to "
                          "Mixer1 only; lower [Structure] Mixers in base.ini to 1, or describe "
                          "the plant in a structure document (derive-structure prints one to "
                          "start from)",
                          key));
  } else if (type == "Lift") {
    // Drops the four letters of "Lift", so "Lift2" gives "2" and the first message below names
    // O_Lft2up.
    const std::string n = key.substr(4);
    // Pairs each required field of the node with the place that assigns it. The lift's other
    // signals, such as going down or waiting, are not demanded.
    const std::pair<const char*, std::string> needed[] = {
        {"sig_go_up", "O_Lft" + n + "up in [BinaryOutput_Signals]"},
        {"sig_is_down", "I_Lft" + n + "bottom in [BinaryInput_Signals]"},
        {"sig_is_up", "I_Lft" + n + "top in [BinaryInput_Signals]"}};
    for (const auto& [sig, where] : needed) {
      if (!d.get(sig, Value()).truthy()) {
        gaps.push_back(fmt::format("{} has no {}: assign {} of base.ini", key, sig, where));
      }
    }
  } else if (type == "Conveyer" && !d.get("sig_start", Value()).truthy() &&
             key.starts_with("Conveyer")) {
    // The key is known to start with "Conveyer", eight letters, so the rest is its number:
    // "Conveyer2" leads to O_Cnv2AGGon.
    gaps.push_back(fmt::format(
        "{} has no start output: assign O_Cnv{}AGGon in [BinaryOutput_Signals] of base.ini", key,
        key.substr(8)));
  }
}

// A silo, scale, bin or flowmeter without the output that doses through it or the input that
// measures what it doses.
void note_undosed(const std::string& key, const Map& d, const std::string& type,
                  std::vector<std::string>& gaps) {
  // A silo needs both an output that opens it and a bin to pour into; lacking either is told as
  // one gap.
  if (type == "Silo" && (!d.get("sig_open", Value()).truthy() || text_of(d, "sink").empty())) {
    const auto silo = parse_key(key, "Silo");
    gaps.push_back(
        silo ? fmt::format("{} has no outlet into any bin 1–10: assign O_{}{}intoBin<b> in "
                           "[BinaryOutput_Signals] of base.ini or lower [{}] Silos",
                           key, silo->abbr, silo->n, silo->cls)
             : fmt::format("{} has no outlet into any bin", key));
  } else if (type == "Scale" && !d.get("sig", Value()).truthy()) {
    const auto scale_parts = parse_key(key, "Scale");
    gaps.push_back(fmt::format(
        "{} has no analog input: assign {}_Scale{} in [AnalogInput_Signals] of base.ini", key,
        scale_parts ? scale_parts->cls : "", scale_parts ? scale_parts->n : 0));
  } else if (type == "Bin" && !d.get("sig_open", Value()).truthy()) {
    // Only reservoirs get here: other bins without open output were rebuilt.
    constexpr std::string_view kReservoir = "AggregateReservoir";
    // The reservoir's number is what follows the prefix: "AggregateReservoir2" leads to
    // O_Rsv2AGGopen. parse_key would not help, as "Reservoir" is not the kind "Bin".
    gaps.push_back(key.starts_with(kReservoir)
                       ? fmt::format("{} has no open output: assign O_Rsv{}AGGopen in "
                                     "[BinaryOutput_Signals] of base.ini",
                                     key, key.substr(kReservoir.size()))
                       : fmt::format("{} has no open output", key));
  } else if (type == "Flowmeter" && d.contains("_params_from_k") &&
             !d.get("sig_accum", Value()).truthy()) {
    // The flowmeter took its accumulating signal from the scale of the bin it replaced, and that
    // scale is erased by now. Its key survives only in `_params_from_k`, from which the input to
    // assign is worked out.
    const std::string from = text_of(d, "_params_from_k");
    const auto scale_parts = parse_key(from, "Scale");
    const auto meter = parse_key(key, "Flowmeter");
    gaps.push_back(fmt::format(
        "{} replaces a bin without open output and reads its amount through {}, which has no "
        "analog input: assign {}_Scale{} in [AnalogInput_Signals] of base.ini, or assign "
        "O_Bin{}{}open so that the bin stays",
        key, from, scale_parts ? scale_parts->cls : "", scale_parts ? scale_parts->n : 0,
        meter ? meter->n : 0, meter ? meter->abbr : ""));
  }
}

}  // namespace

// Starts from a copy of the gaps the derivation itself noted, then adds the missing mixer, then
// each node's gaps in the order of the structure. The plant is only read, and an empty result
// means that none of these checks found anything.
std::vector<std::string> derivation_gaps(const DerivedPlant& plant) {
  const Structure& stru = plant.structure;
  std::vector<std::string> gaps = plant.gaps;
  // Decided once for all nodes: when true, the per-node check skips sinks to Mixer1, because the
  // summary message already names them.
  const bool no_mixer = !stru.contains("Mixer1");
  if (no_mixer) note_missing_mixer(stru, gaps);
  for (const auto& [key, v] : stru) {
    if (!v.is_map()) continue;
    const Map& d = v.as_map();
    const std::string type = type_of(d);
    note_missing_targets(stru, key, d, no_mixer, gaps);
    note_undriven(key, d, type, gaps);
    note_undosed(key, d, type, gaps);
  }
  return gaps;
}

}  // namespace zeb
