// The class table: one line per equipment class, keyed by the `_type` that names it.
#include "zebsimulator/final.h"
#include "zebsimulator/general.h"
#include "zebsimulator/horn.h"
#include "zebsimulator/other.h"
#include "zebsimulator/registry.h"
#include "zebsimulator/semaphore.h"

// silos, flow silos, SBM bins

// bins, scales, flowmeters, funnels, reservoirs, probes

// conveyers, screw, cart, compressor, chute
#include "zebsimulator/cart.h"
#include "zebsimulator/chute.h"
#include "zebsimulator/compressor.h"
#include "zebsimulator/conveyer.h"
#include "zebsimulator/conveyer3.h"
#include "zebsimulator/screw.h"

// lift and mixers

namespace zeb {

namespace {

template <typename T>
std::unique_ptr<Node> make(const std::string& name) {
  return std::make_unique<T>(name);
}

}  // namespace

const ClassTable& class_table() {
  static const ClassTable table = {
      // plant-wide nodes
      {"Final", &make<Final>},
      {"General", &make<General>},
      {"Horn", &make<Horn>},
      {"Other", &make<Other>},
      {"Semaphore", &make<Semaphore>},

      // silos, flow silos, SBM bins

      // bins, scales, flowmeters, funnels, reservoirs, probes

      // conveyers, screw, cart, compressor, chute
      {"Cart", &make<Cart>},
      {"Chute", &make<Chute>},
      {"Compressor", &make<Compressor>},
      {"Conveyer", &make<Conveyer>},
      {"Conveyer3", &make<Conveyer3>},
      {"Screw", &make<Screw>},

      // lift and mixers

  };
  return table;
}

}  // namespace zeb
