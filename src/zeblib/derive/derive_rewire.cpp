// Bins that base.ini describes but the plant has no gate for: weighed in the skip lift, or
// measured in passing by a flowmeter.
#include <spdlog/spdlog.h>

#include <string>
#include <vector>

#include "zeblib/derive/derive.h"
#include "zeblib/derive/derive_internal.h"

namespace zeb {

using derive::node;
using derive::text_of;
using derive::type_of;

namespace {

// A bin without an open output has no gate of its own.
bool has_no_open_output(const Map& bin) { return !bin.get("sig_open", Value()).truthy(); }

// Whether the node that `d` pours into is a skip lift.
bool pours_into_lift(Structure& stru, const Map& d) {
  const Map* sink = node(stru, text_of(d, "sink"));
  return sink != nullptr && type_of(*sink) == "Lift";
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

}  // namespace

void weigh_in_lifts(Structure& stru, DeriveContext&) {
  std::vector<std::string> removed;
  for (auto& [key, v] : stru) {
    if (!v.is_map() || type_of(v.as_map()) != "Bin") continue;
    Map& bin = v.as_map();
    if (!has_no_open_output(bin) || !pours_into_lift(stru, bin)) continue;
    const std::string lift = text_of(bin, "sink");
    spdlog::debug("rewiring scale from {} to {}", key, lift);
    node(stru, lift)->set("scale", bin.get("scale", Value()));
    bin.set("scale", Value());
    removed.push_back(key);
  }
  for (const std::string& key : removed) {
    const Value lift = node(stru, key)->get("sink", Value());
    for (auto& [other, v] : stru) {
      if (!v.is_map() || text_of(v.as_map(), "sink") != key) continue;
      spdlog::debug("setting sink of {} from {} to {}", other, key, lift.str());
      v.as_map().set("sink", lift);
    }
    spdlog::debug("removing {}", key);
    stru.erase(key);
  }
}

void replace_bins_by_flowmeters(Structure& stru, DeriveContext&) {
  std::vector<std::pair<std::string, Map>> added;
  std::vector<std::string> deleted;
  for (auto& [key, v] : stru) {
    if (!v.is_map() || type_of(v.as_map()) != "Bin") continue;
    const Map& bin = v.as_map();
    if (!has_no_open_output(bin) || pours_into_lift(stru, bin)) continue;
    const std::string flowmeter_key = replace_all(key, "Bin", "Flowmeter");
    if (flowmeter_key == key) {
      // A reservoir has no scale to measure with; it stays a bin and is reported.
      continue;
    }
    spdlog::debug("creating flowmeter to replace {}", key);
    const std::string scale_key = text_of(bin, "scale");
    const Map* scale = node(stru, scale_key);
    const Map no_scale;
    const Map& s = scale != nullptr ? *scale : no_scale;
    added.emplace_back(flowmeter_key,
                       Map{
                           {"_type", "Flowmeter"},
                           {"sink", bin.get("sink", Value())},
                           {"sig_accum", s.get("sig", Value())},
                           {"offset", s.get("offset", Value())},
                           {"coefficient", s.get("coefficient", Value())},
                           {"_params_from_k", scale_key},
                           {"_params_from_type", "Scale"},
                           // never sent by the controller; the simulator copies Mixer1's open
                           // output into it, so the meter clears while the mixer discharges
                           {"sig_reset", "IORSH_DO_999"},
                       });
    for (auto& [other, w] : stru) {
      if (w.is_map() && type_of(w.as_map()) == "Silo" && text_of(w.as_map(), "sink") == key) {
        w.as_map().set("sink", flowmeter_key);
      }
    }
    deleted.push_back(key);
    deleted.push_back(scale_key);
  }
  for (auto& [key, d] : added) {
    spdlog::debug("adding {}", key);
    stru.set(key, std::move(d));
  }
  for (const std::string& key : deleted) {
    if (!stru.contains(key)) continue;  // each once
    spdlog::debug("deleting {}", key);
    stru.erase(key);
  }
}

}  // namespace zeb
