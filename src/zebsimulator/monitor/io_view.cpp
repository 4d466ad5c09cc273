/*
 * Answers each request at "/simulator/io" with one JSON text that lists the signals row by row.
 * io_view_json() copies the wiring out of the nodes under the plant mutex, releases it, then joins
 * that copy with the memory's values, the forces and the controller's names, matching them by
 * signal name. The names come from controller_names(), which turns the ini's name-to-address
 * entries round into address-to-names. add_io_view() ties it all to the route: the handler owns
 * the names and the two callbacks and holds the rest by reference.
 */
#include "zebsimulator/monitor/io_view.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

#include "zeblib/config/zebconfigparser.h"
#include "zeblib/link/signal_memory.h"
#include "zeblib/link/signals.h"
#include "zeblib/value/errors.h"
#include "zeblib/value/value_json.h"
#include "zebsimulator/core/node_map.h"
#include "zebsimulator/monitor/web.h"

namespace zeb {
namespace {

using IoJson = nlohmann::ordered_json;

// The exchanged addresses in the order the view lists them: what the controller sends, then
// what it receives.
struct IoBlock {
  const char* kind;
  int count;
  std::string (*name)(int);
};
constexpr IoBlock kIoBlocks[] = {{"DO", kExchangedDigital, do_name},
                                  {"AO", kExchangedAnalog, ao_name},
                                  {"DI", kExchangedDigital, di_name},
                                  {"AI", kExchangedAnalog, ai_name}};


// "inverted" is written only when true, so its absence means a plain connection.
IoJson ends_json(const std::vector<SignalWiring::End>& ends) {
  IoJson list = IoJson::array();
  for (const auto& e : ends) {
    IoJson end = {{"node", e.node}, {"key", e.key}};
    if (e.inverted) end["inverted"] = true;
    list.push_back(std::move(end));
  }
  return list;
}

}  // namespace

ControllerNames controller_names(const ZebConfigParser& base) {
  ControllerNames names;
  struct Section {
    const char* name;
    Value (*sig)(const ZebConfigParser&, std::string_view, std::string_view);
  };
  for (const Section& s :
       {Section{"BinaryInput_Signals", get_di_sig}, Section{"BinaryOutput_Signals", get_do_sig},
        Section{"AnalogInput_Signals", get_ai_sig}}) {
    if (!base.has_section(s.name)) continue;
    for (const auto& [key, text] : base[s.name].items()) {
      Value sig;
      try {
        sig = s.sig(base, s.name, key);
      } catch (const std::exception&) {
        continue;  // not a whole number: the derivation names it
      }
      // Without a signal name there is no address to file the key under.
      if (!sig.is_str()) continue;
      std::string name = sig.as_str();
      // An inverted signal carries a leading "!"; without it, "!IORSH_DI_007" and "IORSH_DI_007"
      // collect their keys under the same address.
      if (!name.empty() && name.front() == '!') name.erase(0, 1);
      names[name].push_back(key);
    }
  }
  return names;
}

// A file that cannot be opened or parsed costs only the "names" members; the view itself still
// works.
ControllerNames controller_names_of_file(const std::string& base_ini_fn) {
  try {
    return controller_names(ZebConfigParser(base_ini_fn));
  } catch (const std::exception&) {
    return {};
  }
}

std::string io_view_json(const NodeMap& objs, std::mutex& plant_mutex, const SignalMemory& mem,
                         const ControllerNames& names, const Map& link, bool replies_off) {
  std::map<std::string, SignalWiring> wiring;
  {
    // The lock covers just this copy: passes can go on while the rows are built and written out.
    std::lock_guard lock(plant_mutex);
    wiring = signal_wiring(objs);
  }

  std::set<std::string> forced;
  // The set of forced names is taken once, while values are read one by one below, so rows may
  // show the memory at slightly different moments.
  for (const auto& [name, v] : mem.forces()) forced.insert(name);
  IoJson signals = IoJson::array();
  auto add_row = [&](const std::string& name, const char* kind, int index) {
    IoJson row = {{"name", name}, {"kind", kind}};
    // A negative index marks a signal outside the four blocks, whose row has no "index".
    if (index >= 0) row["index"] = index;
    // A signal the memory does not hold still gets its row, with a null value.
    row["value"] = mem.contains(name) ? value_to_json(mem.get(name)) : IoJson();
    if (forced.count(name)) {
      row["forced"] = true;
      row["written"] = value_to_json(mem.get_written(name));
    }
    if (auto w = wiring.find(name); w != wiring.end()) {
      if (!w->second.drivers.empty()) row["drivers"] = ends_json(w->second.drivers);
      if (!w->second.readers.empty()) row["readers"] = ends_json(w->second.readers);
    }
    if (auto n = names.find(name); n != names.end()) row["names"] = n->second;
    signals.push_back(std::move(row));
  };
  std::set<std::string> listed;
  for (const IoBlock& block : kIoBlocks) {
    for (int i = 0; i < block.count; ++i) {
      std::string name = block.name(i);
      add_row(name, block.kind, i);
      // The name is moved away here, so add_row() has to come first.
      listed.insert(std::move(name));
    }
  }
  // Internal signals (indexes beyond the exchanged range, names nodes made up) that are wired.
  for (const auto& [name, w] : wiring)
    if (!listed.count(name)) add_row(name, "internal", -1);

  IoJson view = {{"signals", std::move(signals)}, {"do_not_send", replies_off}};
  view["link"] = value_to_json(Value(link));
  // Compact output; bytes that are not valid UTF-8 are replaced, where the library's default would
  // throw and lose the whole view.
  return view.dump(-1, ' ', false, IoJson::error_handler_t::replace);
}

Map link_figures(const LinkFigures& s) {
  auto count = [](uint64_t n) { return Value(static_cast<int64_t>(n)); };
  return Map{{"peer", Value(s.peer)},
             {"packets_received", count(s.packets_received)},
             {"replies_sent", count(s.replies_sent)},
             {"repeats_sent", count(s.repeats_sent)},
             {"sequence_errors", count(s.sequence_errors)},
             {"rejected", count(s.rejected)},
             {"wrong_length", count(s.wrong_length)},
             {"seconds_since_packet", Value(s.seconds_since_packet)}};
}

void add_io_view(Web& web, const NodeMap& objs, std::mutex& plant_mutex, const SignalMemory& mem,
                 ControllerNames names, std::function<Map()> link,
                 std::function<bool()> replies_off) {
  web.add_route("/simulator/io", [&objs, &plant_mutex, &mem, names = std::move(names),
                                  link = std::move(link), replies_off = std::move(replies_off)] {
    // An empty `link` gives an empty map and an empty `replies_off` gives false; both are asked
    // again at each request.
    return json_text_answer(io_view_json(objs, plant_mutex, mem, names, link ? link() : Map(),
                                         replies_off && replies_off()));
  });
}

}  // namespace zeb
