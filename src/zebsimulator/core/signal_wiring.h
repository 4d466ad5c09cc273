// Which nodes drive and which read each signal, from their "sig..." and "sigs..." keys: what the
// monitor's I/O view shows beside each address and what a recording's start names. The caller
// holds the plant mutex.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zeb {

class NodeMap;

// Which nodes drive and which read one signal.
struct SignalWiring {
  struct End {
    std::string node, key;
    bool inverted = false;  // wired as "!name": the node reads or drives the negation
  };
  std::vector<End> drivers, readers;
};

// The wiring of every signal the nodes name in their "sig..." (one name) and "sigs..." (a list)
// keys: a node drives the inputs it names (DI, AI) and reads the outputs (DO, AO) and any other
// name; the pseudo-node drives the slave of each connected pair and reads its master.
// The caller holds the plant mutex.
std::map<std::string, SignalWiring> signal_wiring(const NodeMap& objs);

}  // namespace zeb
