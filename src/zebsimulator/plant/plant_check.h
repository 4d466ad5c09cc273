// The plant check: a structure looked over before it runs, so that a slip in a plant file is
// named at start-up (or by `simulator --check`) instead of being ignored or ending the run at
// its first pass. Each node's description is compared with the keys its class declares (see
// declared_keys in registry.h). Pure function of the structure; any thread.
//
// Errors (start-up stops with exit status 1):
//   - a key the class needs a number for holds text, a list or a map ("speed: sixty"; null
//     passes: it stands for a value not given);
//   - a signal name that looks like an I/O address but is none the controller exchanges
//     ("IORHS_DO_000", "IORSH_DI_0111", "IORSH_DI_200");
//   - a sink, scale or source naming no node of the plant;
//   - a ring in the material path (Chute1 -> Chute2 -> Chute1).
// Warnings (logged; errors under --strict):
//   - a key the class does not know, with the closest known key;
//   - a digital or analog input named by two nodes under keys their classes know, unless every
//     one of them reports a gate
//     switch through it (sig_is_open / sig_is_closed: the switch in series that the plant reads
//     as one input).
// Unknown types and descriptions that are not objects are left to the building of the
// registry, which reports them.
#pragma once

#include <string>
#include <vector>

#include "zeblib/config/structure.h"
#include "zebsimulator/core/registry.h"
#include "zebsimulator/equipment/class_table.h"

namespace zeb {

struct PlantFinding {
  bool error = false;    // false: a warning
  std::string node;      // the node at fault
  std::string key;       // the description key at fault ("" when the node as a whole)
  std::string message;   // "<node>: <what is wrong>", ready for the log
};

struct PlantCheckOptions {
  // Whether keys the class does not know are reported. A plant derived from the controller's
  // INI files carries the controller's own parameters beside the simulator's: those are no
  // slip of a user's.
  bool unknown_keys = true;
};

// Every finding, in plant order.
std::vector<PlantFinding> check_plant(const Structure& structure,
                                      const ClassTable& table = class_table(),
                                      const PlantCheckOptions& options = {});

// Whether `name` (without a leading '!') is one of the I/O addresses the controller exchanges:
// IORSH_DI_000..127, IORSH_DO_000..127, IORSH_AI_00..63, IORSH_AO_00..63. Empty when it is, or
// when it does not look like an address at all (an internal signal such as "IORSH_DO_999" or a
// name of the plant's own); otherwise the reason it is not.
std::string address_slip(const std::string& name);

// The known key closest to `key` by edits, or "" when none is close enough to be meant.
std::string closest_key(const std::string& key, const std::vector<std::string>& known);

}  // namespace zeb
