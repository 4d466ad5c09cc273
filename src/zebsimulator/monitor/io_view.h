// The monitor's I/O view: every signal exchanged with the controller by address (its outputs
// DO 000-127 and AO 00-63, its inputs DI 000-127 and AI 00-63, then any other signal a node is
// wired to) with the value the memory holds, the nodes that drive or read it according to their
// "sig..." keys, and the controller's own names for it where the plant came from base.ini; plus
// the link's figures. The monitor serves it under the pseudo-node, at "/simulator/io", a path no
// node command uses. Callable from any monitor thread: it takes the plant mutex while it reads
// nodes and the memory's own lock for each value.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zeblib/link/antirouter.h"
#include "zeblib/value/value.h"
#include "zebsimulator/core/signal_wiring.h"

namespace zeb {

class NodeMap;
class SignalMemory;
class ZebConfigParser;
class Web;

// Signal memory name ("IORSH_DI_011") -> the names the controller's base.ini gives that address
// ("I_AGG1open"), in the order of the file.
using ControllerNames = std::map<std::string, std::vector<std::string>>;

// The assignments of [BinaryInput_Signals], [BinaryOutput_Signals] and [AnalogInput_Signals];
// an inverted assignment ("-7") names the address it inverts. Missing sections give nothing;
// a value that is not a whole number is skipped (the derivation reports it).
ControllerNames controller_names(const ZebConfigParser& base);
// The same read from the file `base_ini_fn`; nothing when it cannot be read.
ControllerNames controller_names_of_file(const std::string& base_ini_fn);

// The JSON text of the view: {"signals": [{"name", "kind", "index", "value", "forced",
// "written", "drivers", "readers", "names"}...], "do_not_send": `replies_off`, "link": `link`}:
// whether the emulator keeps its replies back right now (an operator's do_not_send reaches it
// at the next pass and is then cleared from the pseudo-node's overrides); a forced
// signal's "value" is its forced value and "written" what the plant or the controller last wrote
// under it; members that would be empty or false are left out.
std::string io_view_json(const NodeMap& objs, std::mutex& plant_mutex, const SignalMemory& mem,
                         const ControllerNames& names, const Map& link, bool replies_off);

// The link panel's figures: "peer", "packets_received", "replies_sent", "repeats_sent",
// "sequence_errors", "rejected", "wrong_length", "seconds_since_packet".
Map link_figures(const LinkFigures& stats);

// Serves the view at "/simulator/io" on `web`. Everything given must outlive the web; `link`
// (may be empty) gives the link's figures at each request, from the monitor's thread.
void add_io_view(Web& web, const NodeMap& objs, std::mutex& plant_mutex, const SignalMemory& mem,
                 ControllerNames names, std::function<Map()> link,
                 std::function<bool()> replies_off);

}  // namespace zeb
