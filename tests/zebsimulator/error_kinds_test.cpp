// Every failure the project raises on purpose is a zeb::Error, so that one handler of that
// base sees them all. A new error type belongs in this list; one that forgets the base then
// fails to compile here.
#include <type_traits>

#include "democontroller/controller.h"
#include "democontroller/wiring.h"
#include "zeblib/config/config_error.h"
#include "zeblib/config/hjson.h"
#include "zeblib/exchange/batch_records.h"
#include "zeblib/link/iolink.h"
#include "zeblib/link/packet.h"
#include "zeblib/link/udp_socket.h"
#include "zeblib/value/errors.h"
#include "zebsimulator/plant/plant_state.h"
#include "zebsimulator/scenario/condition.h"
#include "zebsimulator/scenario/loader.h"

namespace zeb {
namespace {

// The compiler's note on a failure names the kind, in is_error<...>.
template <typename Kind>
constexpr bool is_error() {
  static_assert(std::is_base_of_v<Error, Kind>, "an error type that is not a zeb::Error");
  return true;
}

template <typename... Kinds>
constexpr bool all_are_errors = (is_error<Kinds>() && ...);

static_assert(all_are_errors<
              // the kinds every part shares
              ValueError, UnknownSignal, StructureError, OptionError, FileError, DecodeError,
              // configuration: INI files and Hjson documents
              ConfigError, MissingSectionError, MissingKeyError, BadValueError, MalformedFileError,
              HjsonError,
              // the I/O link and the iolink tool
              SocketError, PacketSizeError, IoArgumentError,
              // batch exchange files
              RecordValueError,
              // saved plant states and scenarios
              PlantStateError, ScenarioError, ConditionError,
              // the demo controller
              demo::WiringError, demo::Fault>);

// A program's last-resort handler of std::exception still sees every kind.
static_assert(std::is_base_of_v<std::runtime_error, Error>);

}  // namespace
}  // namespace zeb
