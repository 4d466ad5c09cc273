// What the operator page learns from the monitor before it shows a card, at
// "/simulator/classes": for every class of the class table the group its cards stand in, the
// keys it keeps while it runs and the unit of each key, and the rules that give any other key
// its unit; the groups in the order the page shows them; and the blocks of the I/O unit's
// signal names, so that the page tells a digital signal from an analog one and writes its
// address ("DI 011") without knowing how names are made.
// Plain functions: any thread.
#pragma once

#include "zebsimulator/core/registry.h"
#include "zebsimulator/equipment/class_table.h"
#include "zebsimulator/monitor/web_answer.h"

namespace zeb {

// {"groups": [{"id", "title"}...],
//  "classes": {"<_type>": {"group", "live": [key...], "units": {key: unit}}...},
//  "unit_rules": [{"unit", "names", "state_prefixes", "maps", "suffixes"}...],
//  "signal_blocks": [{"block": "DI", "prefix": "IORSH_DI_", "kind": "digital"}...]}
// A class's units are those of the keys it declares; a key it does not declare (a parameter
// derived from the controller's files, an entry of a map) takes its unit from the rules, read
// as unit_rules() in registry.h says. A signal's name is its block's prefix and its index in
// digits.
nlohmann::ordered_json page_classes(const ClassTable& table = class_table());
// page_classes() of the program's class table as an answer, made once per process at the first
// call: reading the class table builds a trial node of every class with the log silenced, so
// the first monitor of a process makes it at start-up, not while a plant runs.
const WebAnswer& classes_answer();

}  // namespace zeb
