// The class table: one line per equipment class, keyed by the `_type` that names it.
#include "zebsimulator/final.h"
#include "zebsimulator/general.h"
#include "zebsimulator/horn.h"
#include "zebsimulator/other.h"
#include "zebsimulator/registry.h"
#include "zebsimulator/semaphore.h"

// silos, flow silos, SBM bins
#include "zebsimulator/flowsilo.h"
#include "zebsimulator/sbmbin.h"
#include "zebsimulator/silo.h"

// bins, scales, flowmeters, funnels, reservoirs, probes
#include "zebsimulator/bin.h"
#include "zebsimulator/flowmeter.h"
#include "zebsimulator/funnel.h"
#include "zebsimulator/moistureprobe.h"
#include "zebsimulator/reservoir.h"
#include "zebsimulator/scale.h"
#include "zebsimulator/thermometer.h"

// conveyers, screw, cart, compressor, chute
#include "zebsimulator/cart.h"
#include "zebsimulator/chute.h"
#include "zebsimulator/compressor.h"
#include "zebsimulator/conveyer.h"
#include "zebsimulator/conveyer3.h"
#include "zebsimulator/screw.h"

// lift and mixers
#include "zebsimulator/lift.h"
#include "zebsimulator/liftedmixer.h"
#include "zebsimulator/mixer.h"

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
      {"FlowSilo", &make<FlowSilo>},
      {"SBMBin", &make<SBMBin>},
      {"Silo", &make<Silo>},

      // bins, scales, flowmeters, funnels, reservoirs, probes
      {"Bin", &make<Bin>},
      {"Flowmeter", &make<Flowmeter>},
      {"Funnel", &make<Funnel>},
      {"MoistureProbe", &make<MoistureProbe>},
      {"Reservoir", &make<Reservoir>},
      {"Scale", &make<Scale>},
      {"Thermometer", &make<Thermometer>},

      // conveyers, screw, cart, compressor, chute
      {"Cart", &make<Cart>},
      {"Chute", &make<Chute>},
      {"Compressor", &make<Compressor>},
      {"Conveyer", &make<Conveyer>},
      {"Conveyer3", &make<Conveyer3>},
      {"Screw", &make<Screw>},

      // lift and mixers
      {"Lift", &make<Lift>},
      {"LiftedMixer", &make<LiftedMixer>},
      {"Mixer", &make<Mixer>},

  };
  return table;
}

}  // namespace zeb
