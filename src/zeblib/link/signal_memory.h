// The process image shared by the simulation cycle and the I/O unit emulator: signal name ->
// Value. It holds "IORSH_DI_000".."IORSH_DI_999", "IORSH_DO_000".."IORSH_DO_999",
// "IORSH_AI_00".."IORSH_AI_999" and "IORSH_AO_00".."IORSH_AO_999" after mem_init, plus any name
// a node drives. A name may be forced: everyone (nodes, the emulator's replies) then reads the
// forced value while writes land underneath and show again when the force ends. An analog
// input may carry an offset (injected noise or drift) added to what is read. Every public call is
// one critical section under the memory's own mutex, so any thread may call any of them; none of
// them waits on anything else.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zeblib/link/signals.h"
#include "zeblib/value/value.h"

namespace zeb {

// The signals one simulation pass drives, in the order they were gathered.
using SignalList = std::vector<std::pair<std::string, Value>>;

// The inputs as the I/O link carries them, read in one step by the emulator.
struct InputImage {
  std::bitset<1000> di;        // truth of "IORSH_DI_000".."IORSH_DI_999"
  std::array<int16_t, 64> ai;  // "IORSH_AI_00".."IORSH_AI_63" as sent on the wire
  // Rising edges of each digital input since the memory was made, as readers saw them
  // (wrapping); the pulse counters take their differences, so a pulse that rises and falls
  // between two reads is still counted.
  std::array<uint32_t, 1000> di_rises{};
};

class SignalMemory {
 public:
  // Number of indexes of each of the four fixed kinds.
  static constexpr int kIndexes = 1000;

  // A new memory already holds every fixed name at 0, as mem_init leaves it.
  SignalMemory();
  SignalMemory(const SignalMemory&) = delete;
  SignalMemory& operator=(const SignalMemory&) = delete;

  // Place of a fixed name among the four kinds (DI, DO, AI, AO, kIndexes each), written
  // exactly as the formats print it; -1 for any other name.
  static int fixed_index(std::string_view name) {
    const std::optional<SignalAddress> a = parse_signal_name(name);
    return a ? static_cast<int>(a->kind) * kIndexes + a->index : -1;
  }

  // get() and get_bool() of the fixed name in place `index` (a fixed_index() result), for
  // readers that parsed the name once.
  Value get_fixed(int index) const;
  bool get_bool_fixed(int index) const;

  // Whether the memory holds `name`.
  bool contains(std::string_view name) const;
  // The value under `name`; UnknownSignal naming the signal when the memory lacks it.
  Value get(std::string_view name) const;
  // The truth of `name` (the cheap read for switches); UnknownSignal as get().
  bool get_bool(std::string_view name) const;
  // Stores one value, adding the name when new.
  void set(std::string_view name, Value v);
  // Stores every pair in one step, adding names that are new.
  void write_batch(const SignalList& values);
  // The same where `fixed[i]` is fixed_index() of values[i]'s name, as the caller already
  // found it (the simulation pass does while merging): no name is parsed again.
  void write_batch(const SignalList& values, const std::vector<int>& fixed);
  // Copy of every name and value, fixed names first in kind order, then added names.
  SignalList snapshot() const;
  // Number of names held.
  size_t size() const;

  // Emulator side. One step: "IORSH_DO_000".."IORSH_DO_127" become 0 or 1 and
  // "IORSH_AO_00".."IORSH_AO_63" the signed values.
  void write_outputs(const std::array<bool, 128>& digital, const std::array<int16_t, 64>& analog);
  // One step, no allocation: the digital inputs' truth and the first 64 analog inputs as the
  // wire carries them (integers as their lowest 16 bits, booleans 0/1, reals truncated toward
  // zero and kept within -32768..32767, NaN and anything else 0).
  void read_inputs(InputImage& out) const;
  // The first `digital` digital inputs (the rest read as off) and the analog inputs as
  // read_inputs() gives them, without the rises (left as they were in `out`), for readers that
  // only look at the inputs the controller exchanges.
  void read_input_values(InputImage& out, size_t digital) const;
  // One step: "IORSH_DO_000".."IORSH_DO_<digital-1>" then "IORSH_AO_00".."IORSH_AO_<analog-1>"
  // as every reader sees them (forces and offsets applied) into `out`, resized to fit; no
  // allocation once `out` has its size and the values are numbers.
  void read_outputs(size_t digital, size_t analog, std::vector<Value>& out) const;

  // Fills every fixed name of the four kinds with the integer 0 (drops added names, forces
  // and offsets).
  void init();

  // Forces and offsets. Every read (get, get_bool, snapshot, read_inputs) sees a forced name's
  // forced value; otherwise the value written plus the name's offset, if it has one.
  // Forces `name` to `v` (a second force replaces the value and keeps its place in the
  // order); UnknownSignal when the memory lacks the name.
  void force(std::string_view name, Value v);
  // Ends the force of `name`; false when it was not forced.
  bool unforce(std::string_view name);
  // The forced names and values, in the order they were first forced.
  SignalList forces() const;
  // The value written under `name`, whatever force or offset lies over it.
  Value get_written(std::string_view name) const;
  // The values written under every fixed name, whatever forces or offsets lie over them, by
  // fixed_index() place (DI, DO, AI, AO, kIndexes each), in one step; `out` is overwritten.
  void read_written_fixed(std::vector<Value>& out) const;
  // Brings `known` (a copy of what read_written_fixed() gives, or empty) up to the values written
  // under the fixed names now, appending the places that changed (by ==) to `changed`; in one
  // step, copying only what changed. An empty `known` is filled and every place given.
  void follow_written_fixed(std::vector<Value>& known, std::vector<int>& changed) const;
  // The same for what read_outputs(digital, analog, ...) gives: `changed` gets positions in
  // `known`.
  void follow_outputs(size_t digital, size_t analog, std::vector<Value>& known,
                      std::vector<int>& changed) const;
  // The fixed name in place `index` (a fixed_index() result, 0 to 4 * kIndexes - 1).
  static std::string fixed_name(int index);
  // Adds `offset` to every read of a numeric value under `name` (0 ends it); UnknownSignal
  // when the memory lacks the name.
  void set_offset(std::string_view name, double offset);

 private:
  // Slot of `name`, or -1. Fixed names are found by their digits, others through extra_.
  int slot_of(std::string_view name) const;
  // Slot of `name`; UnknownSignal when the memory lacks it.
  int known_slot(std::string_view name) const;
  // What a reader sees in `slot`: the force, else the value plus its offset.
  Value seen(int slot) const;
  // read_inputs() of the first `digital` digital inputs without the rises, under mutex_.
  void input_values(InputImage& out, size_t digital) const;
  // What a reader sees in output `i` of read_outputs(digital, ...) (`plain`: no force or offset
  // is set), under mutex_.
  Value output_seen(size_t i, size_t digital, bool plain) const;

  mutable std::mutex mutex_;
  // Slots 0..3999: DI, DO, AI, AO by index; then names added by nodes. Guarded by mutex_.
  std::vector<Value> values_;
  // Added names -> slot. Guarded by mutex_.
  std::unordered_map<std::string, int> extra_;
  std::vector<std::string> extra_names_;  // in slot order; guarded by mutex_
  // Forced slots and values in the order first forced; few, so a vector. Guarded by mutex_.
  std::vector<std::pair<int, Value>> forced_;
  // Offsets of analog inputs by slot; few. Guarded by mutex_.
  std::vector<std::pair<int, double>> offsets_;

  // Notes a digital input's truth as readers now see it, counting a rise. Under mutex_.
  void note_di(int slot);
  // Stores `v` under `name`, whose slot is `slot` (-1: a name the memory does not hold yet,
  // added at the end); a digital input's rise is noted by the batch. Under the mutex.
  void write_locked(const std::string& name, int slot, const Value& v);
  // Truth of each digital input at its last note, and the rises counted. Guarded by mutex_.
  std::bitset<kIndexes> di_seen_;
  std::array<uint32_t, kIndexes> di_rises_{};
  // Digital input slots a batch wrote, noted once the whole batch stands (a later entry for
  // one signal wins, so only the final value counts). Guarded by mutex_.
  std::vector<int> batch_di_;
};

// Fills the memory with every fixed name at 0.
void mem_init(SignalMemory& mem);

// The fixed signal names: "IORSH_DI_%03d", "IORSH_DO_%03d", "IORSH_AI_%02d", "IORSH_AO_%02d".
std::string di_name(int i);
std::string do_name(int i);
std::string ai_name(int i);
std::string ao_name(int i);

}  // namespace zeb
