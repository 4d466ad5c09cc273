// The dosing side of a derived plant, for each material class: scales, bins and silos, the
// silos' outlets into the bins, the bins' own signals, and where each bin pours.
#include <spdlog/spdlog.h>

#include <map>
#include <string>
#include <vector>

#include "zeblib/config/config_error.h"
#include "zeblib/config/zebconfigparser.h"
#include "zeblib/derive/derive.h"
#include "zeblib/derive/derive_internal.h"
#include "zeblib/value/text.h"

namespace zeb {

using derive::ai;
using derive::di;
using derive::dout;
using derive::int_or_null;
using derive::node;

namespace {

// Bins and silos beyond these numbers get no outlet signals.
constexpr int kWiredBins = 10;
constexpr int kWiredSilos = 20;

// A comma-separated list of silo numbers from a bin section; empty when the key is absent or
// empty. An entry that is not a whole number (an empty one included) is a BadValueError.
std::vector<int64_t> silo_list(const ZebConfigParser& base, const std::string& section,
                               std::string_view key) {
  const std::string text = base.get(section, key, "");
  std::vector<int64_t> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(',', start);
    // For the last entry end is npos, and substr cuts the oversized length down to the rest of the
    // text. "4,7" yields "4" from position 0 and "7" from position 2, then returns. "4," yields an
    // empty second part, which is refused.
    const std::string_view part = std::string_view(text).substr(start, end - start);
    const auto n = parse_int(part);
    if (!n) {
      throw BadValueError(base.source() + ": [" + section + "] " + std::string(key) + " = '" +
                              text + "' is not a list of whole numbers separated by commas",
                          base.source(), section, std::string(key));
    }
    out.push_back(*n);
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// "[1, 2, 3]", as the silo list is written in the log.
std::string list_text(const std::vector<int64_t>& silos) {
  std::string s = "[";
  for (size_t i = 0; i < silos.size(); ++i) s += (i ? ", " : "") + std::to_string(silos[i]);
  return s + "]";
}

// Stores `value` under `key` of each listed silo; a silo number the class lacks is a gap.
void give_silos(Structure& stru, DeriveContext& ctx, std::string_view cls,
                const std::vector<int64_t>& silos, std::string_view key, const Value& value,
                const std::string& origin) {
  // The value is stored even when it is null, so a listed silo may get the key without a signal.
  // If several bins list the same silo, the bin handled last decides its value.
  for (int64_t s : silos) {
    Map* silo = node(stru, fmt::format("{}Silo{}", cls, s));
    if (silo != nullptr) {
      silo->set(key, value);
    } else {
      ctx.gaps.push_back(fmt::format(
          "{} names {}Silo{}, which does not exist: raise [{}] Silos in base.ini to at least {} "
          "or remove {} from that list",
          origin, cls, s, cls, s, s));
    }
  }
}

}  // namespace

// Within a class the order is scales, bins, silos. Silos come last because their number may have
// to be taken from the bin sections read just before. Signals other than those of the scales, and
// all sinks, are left to later steps.
void add_scales_bins_silos(Structure& stru, DeriveContext& ctx) {
  const ZebConfigParser& base = ctx.base;
  for (const MaterialClass& mc : kMaterialClasses) {
    const std::string cls(mc.name);
    const int64_t scales = derive::bounded_count(base, cls, "Scales");
    for (int64_t i = 1; i <= scales; ++i) {
      Map scale{{"_type", "Scale"}};
      // A scale without an analog input is still created, but with its type alone: sig, offset and
      // coefficient are absent, not null.
      const Value sig = ai(base, fmt::format("{}_Scale{}", cls, i));
      if (!sig.is_null()) {
        auto [offset, coefficient] = get_ai_offset_coeff(ctx.settings, sig.as_str());
        scale.set("sig", sig);
        scale.set("offset", static_cast<long long>(offset));
        scale.set("coefficient", coefficient);
      }
      stru.set(fmt::format("{}Scale{}", cls, i), std::move(scale));
    }

    const int64_t bins = derive::bounded_count(base, cls, "Bins");
    int64_t max_silos = 0;
    for (int64_t i = 1; i <= bins; ++i) {
      const std::string section = fmt::format("{}_Bin{}", cls, i);
      // The scale is stored as a node key, so CorrespondingScale = 1 in [Aggregate_Bin2] becomes
      // "AggregateScale1". The entry is mandatory for each bin.
      Map bin{{"_type", "Bin"},
              {"scale", fmt::format("{}Scale{}", cls, base.getint(section, "CorrespondingScale"))}};
      // The option stands in [General], so it applies to all admixture bins alike. Absent or 0
      // leaves the key out.
      if (cls == "Admixture") {
        const Value without_tension =
            int_or_null(base, "General", "AdmixtureBinsOpenWithoutTension");
        if (without_tension.truthy()) bin.set("_open_without_tension", 1);
      }
      // Zero means the same as a missing entry: no overflow. A value of 3 in an Aggregate bin
      // gives "AggregateBin3".
      const Value overflows = int_or_null(base, section, "OverflowsToBin");
      if (overflows.truthy())
        bin.set("overflows_to", fmt::format("{}Bin{}", cls, overflows.as_int()));
      // The raw text is only parked here under a private key; for admixture bins set_bin_sinks
      // turns it into a sink and erases it.
      if (base.has_option(section, "Target")) bin.set("_target", base.get(section, "Target"));
      // This per-bin number serves only as the fallback for the class total below; it creates no
      // silos by itself.
      const int64_t silos = derive::bounded_count(base, section, "Silos");
      if (silos != 0 && silos > max_silos) max_silos = silos;
      stru.set(fmt::format("{}Bin{}", cls, i), std::move(bin));
    }

    std::optional<int64_t> silos = base.getint(cls, "Silos", std::nullopt);
    if (silos) derive::bounded_count(base, cls, "Silos", *silos);
    // A class total of 0 is treated like a missing one. If the bins state 3 and 5 silos, the class
    // then gets 5: the maximum and not the sum, because silos are numbered across the class. If no
    // bin states any either, no silos are created.
    if (!silos || *silos == 0) {
      spdlog::warn(
          "number of silos not specified for {}! falling back to maximum value from individual "
          "bins.",
          cls);
      spdlog::debug("maximum value of silos for {} is {}", cls, max_silos);
      silos = max_silos;
    }
    // Silos start with nothing but their type; add_outlets_and_bin_signals adds the outlet, the
    // sink and the aid signals.
    for (int64_t i = 1; i <= *silos; ++i) {
      stru.set(fmt::format("{}Silo{}", cls, i), Map{{"_type", "Silo"}});
    }
  }
}

// For each bin number the step first scans the silo outputs that lead into it, then wires the bin
// itself, and last hands the bin's fast and aid outputs to silos. The scan must come first because
// its list of silos is the default for the fast output.
void add_outlets_and_bin_signals(Structure& stru, DeriveContext& ctx) {
  const ZebConfigParser& base = ctx.base;
  for (const MaterialClass& mc : kMaterialClasses) {
    const std::string cls(mc.name);
    const std::string_view abbr = mc.abbreviation;
    for (int b = 1; b <= kWiredBins; ++b) {
      const std::string bin_key = fmt::format("{}Bin{}", cls, b);
      std::vector<int64_t> bin_silos;
      for (int s = 1; s <= kWiredSilos; ++s) {
        // The output name alone links a silo to a bin: the one with silo number 3 and bin number 2
        // makes silo 3 pour into bin 2. An unassigned output means there is no such path.
        const Value outlet = dout(base, fmt::format("O_{}{}intoBin{}", abbr, s, b));
        if (outlet.is_null()) continue;
        // A closed switch wired inverted reports the gate open.
        auto [is_closed, is_open] =
            sig_to_pos_and_neg(di(base, fmt::format("I_{}{}intoBin{}closed", abbr, s, b)));
        bin_silos.push_back(s);
        Map* silo = node(stru, fmt::format("{}Silo{}", cls, s));
        if (silo == nullptr) {
          ctx.gaps.push_back(fmt::format(
              "O_{}{}intoBin{} is assigned but the plant has no {}Silo{}: raise [{}] Silos in "
              "base.ini to at least {} or unassign that output in [BinaryOutput_Signals]",
              abbr, s, b, cls, s, cls, s));
          continue;
        }
        // A silo node has room for one outlet and one sink. If its outputs into bins 1 and 2 are
        // both assigned, the values of bin 2 replace those of bin 1.
        silo->set("sig_open", outlet);
        silo->set("sig_is_closed", is_closed);
        silo->set("sig_is_open", is_open);
        silo->set("sink", bin_key);
      }

      Map* bin = node(stru, bin_key);
      // Checked only after the silo scan, so an outlet into an absent bin still leaves its sink on
      // the silo, where the finished structure shows it. The bin's own signals and silo lists are
      // not read.
      if (bin == nullptr) continue;
      const std::string section = fmt::format("{}_Bin{}", cls, b);
      Value opened = di(base, fmt::format("I_Bin{}{}opened", b, abbr));
      Value closed = di(base, fmt::format("I_Bin{}{}closed", b, abbr));
      // An inverted closed switch stands in for the opened switch only if no opened input is
      // assigned. It is then removed as the closed signal, so that one input does not appear in
      // both roles. If an opened input exists, both are kept as they were read.
      if (opened.is_null() && derive::is_inverted(closed)) {
        opened = sig_to_pos_and_neg(closed).second;
        closed = Value();
      }
      bin->set("sig_open", dout(base, fmt::format("O_Bin{}{}open", b, abbr)));
      bin->set("sig_close", dout(base, fmt::format("O_Bin{}{}close", b, abbr)));
      bin->set("sig_is_open", opened);
      bin->set("sig_is_closed", closed);
      bin->set("sig_flush", dout(base, fmt::format("O_Bin{}{}flush", b, abbr)));
      bin->set("sig_vibrator", dout(base, fmt::format("O_Bin{}{}vibration", b, abbr)));
      // Requirement and grant belong to the material class, so all bins of the class share the
      // same two signals.
      bin->set("sig_requirement", dout(base, fmt::format("O_{}Requirement", cls)));
      bin->set("sig_is_granted", di(base, fmt::format("I_{}On", cls)));

      const Value fast = dout(base, fmt::format("O_Bin{}{}fast", b, abbr));
      std::vector<int64_t> fast_silos = silo_list(base, section, "FastSilo");
      // An explicit FastSilo list wins. Without one, an assigned fast output goes to every silo
      // whose outlet into this bin was found above, for example silos 1 and 4; with no fast output
      // either, the list stays empty and nothing is set.
      if (fast_silos.empty() && !fast.is_null()) {
        spdlog::info(
            "sig_fast found for {}_Bin{} but FastSilo not specified, defaulting to all bin "
            "silos {}",
            cls, b, list_text(bin_silos));
        fast_silos = bin_silos;
      }
      const std::string origin = "[" + section + "] of base.ini";
      give_silos(stru, ctx, cls, fast_silos, "sig_fast", fast, "FastSilo in " + origin);

      // The bin has one aid output, and the two lists decide whether a silo uses it as vibrator or
      // as aeration. A silo in both lists gets the same output under both keys; with neither list
      // the output reaches no silo.
      const Value aid = dout(base, fmt::format("O_Bin{}{}aid", b, abbr));
      give_silos(stru, ctx, cls, silo_list(base, section, "VibrationSilo"), "sig_vibrator", aid,
                 "VibrationSilo in " + origin);
      give_silos(stru, ctx, cls, silo_list(base, section, "AerationSilo"), "sig_aeration", aid,
                 "AerationSilo in " + origin);
    }
    // Bins beyond the wired range keep no signals at all.
    for (int64_t b = kWiredBins + 1; stru.contains(fmt::format("{}Bin{}", cls, b)); ++b) {
      ctx.gaps.push_back(fmt::format(
          "{}Bin{}: only bins 1–{} are wired; lower [{}] Bins in base.ini to {} or fewer", cls, b,
          kWiredBins, cls, kWiredBins));
    }
  }
}

// Gives each bin the next node on the way to the mixer. Aggregate goes by conveyer if there is
// one, otherwise by lift, otherwise straight into the mixer, so Conveyer1 and Lift1 must already
// exist when this runs. The loop alters only the bins' own maps and adds no nodes, which keeps the
// iteration valid.
void set_bin_sinks(Structure& stru, DeriveContext&) {
  const bool conveyer = stru.contains("Conveyer1");
  const bool lift = stru.contains("Lift1");
  for (auto& [key, v] : stru) {
    if (!v.is_map() || derive::type_of(v.as_map()) != "Bin") continue;
    Map& bin = v.as_map();
    // Reservoir keys also start with "Aggregate", so they have to be passed over before the test
    // below, or the sinks given by set_reservoir_and_conveyer_sinks would be overwritten.
    if (key.find("Reservoir") != std::string::npos) continue;
    if (key.starts_with("Aggregate")) {
      if (conveyer) {
        spdlog::debug("overriding sink of {} to Conveyer1", key);
        bin.set("sink", "Conveyer1");
      } else if (lift) {
        spdlog::debug("overriding sink of {} to Lift1", key);
        bin.set("sink", "Lift1");
      } else {
        spdlog::debug("setting sink of {} to Mixer1", key);
        bin.set("sink", "Mixer1");
      }
    } else if (key.starts_with("Admixture")) {
      // An admixture may be dosed into a water bin instead of the mixer.
      const std::string target = derive::text_of(bin, "_target");
      // Only the exact texts W1 and W2 redirect the bin; any other target, or none, means the
      // mixer. The parked key is erased afterwards because the sink now carries the choice.
      const std::string sink = target == "W1"   ? "WaterBin1"
                               : target == "W2" ? "WaterBin2"
                                                : "Mixer1";
      spdlog::debug("overriding sink of {} to {}", key, sink);
      bin.set("sink", sink);
      bin.erase("_target");
    } else {
      spdlog::debug("setting sink of {} to Mixer1", key);
      bin.set("sink", "Mixer1");
    }
  }
}

}  // namespace zeb
