/*
 * Stores signal values in one vector: 4000 fixed slots found by arithmetic on the name, then added
 * names found through a map. Writes change only that vector, while forces and offsets sit in
 * separate short lists that seen() lays over it at read time. Each change that can alter what a
 * digital input reads as ends in note_di(), which counts rising edges. Public methods take the
 * mutex and private helpers expect it held; since the mutex is not recursive, a method holding it
 * must call the helpers, not another locking method.
 */
#include "zeblib/link/signal_memory.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "zeblib/link/packet.h"
#include "zeblib/link/signals.h"
#include "zeblib/value/errors.h"

namespace zeb {

namespace {

constexpr int kDi = static_cast<int>(SignalKind::kDigitalInput);
constexpr int kDo = static_cast<int>(SignalKind::kDigitalOutput);
constexpr int kAi = static_cast<int>(SignalKind::kAnalogInput);
constexpr int kAo = static_cast<int>(SignalKind::kAnalogOutput);
constexpr int kFixed = 4 * SignalMemory::kIndexes;
static_assert(SignalMemory::kIndexes == kSignalIndexes);

// The fixed name of a slot below kFixed.
std::string slot_name(size_t slot) {
  // The inverse of fixed_index(): slot 1005 is kind 1, index 5, the digital output "IORSH_DO_005".
  return signal_name(static_cast<SignalKind>(slot / SignalMemory::kIndexes),
                     static_cast<int>(slot % SignalMemory::kIndexes));
}

// Refuses a place that is not one of the fixed names' (get_fixed, get_bool_fixed).
void check_fixed(int index) {
  if (index < 0 || index >= kFixed)
    throw std::out_of_range("no fixed signal in place " + std::to_string(index));
}

int16_t wire_value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kBool:
    case Value::Kind::kInt:
      // Integers wrap where reals saturate: the integer 40000 is sent as -25536, the real 40000.0
      // as 32767.
      return static_cast<int16_t>(static_cast<uint16_t>(v.as_int() & 0xffff));
    case Value::Kind::kReal:
      // A real beyond the wire's range reads as the range's end: an overflowing sensor must
      // not read low. NaN is sent as 0.
      return static_cast<int16_t>(saturate_to_int(v.as_real(), kWireAnalogMin, kWireAnalogMax));
    default:
      return 0;
  }
}

}  // namespace

std::string di_name(int i) { return signal_name(SignalKind::kDigitalInput, i); }
std::string do_name(int i) { return signal_name(SignalKind::kDigitalOutput, i); }
std::string ai_name(int i) { return signal_name(SignalKind::kAnalogInput, i); }
std::string ao_name(int i) { return signal_name(SignalKind::kAnalogOutput, i); }

SignalMemory::SignalMemory() { init(); }

int SignalMemory::slot_of(std::string_view name) const {
  int slot = fixed_index(name);
  if (slot >= 0) return slot;
  // Only names that do not parse as fixed ones reach the map, so extra_ never needs to hold a
  // fixed name.
  auto it = extra_.find(std::string(name));
  return it == extra_.end() ? -1 : it->second;
}

bool SignalMemory::contains(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return slot_of(name) >= 0;
}

int SignalMemory::known_slot(std::string_view name) const {
  int slot = slot_of(name);
  if (slot < 0) throw UnknownSignal("signal '" + std::string(name) + "' is not in the memory");
  return slot;
}

Value SignalMemory::seen(int slot) const {
  // The forces are searched first, so a forced slot ignores its offset.
  for (const auto& [s, v] : forced_)
    if (s == slot) return v;
  const Value& v = values_[static_cast<size_t>(slot)];
  for (const auto& [s, offset] : offsets_)
    if (s == slot && v.is_number()) return Value(v.as_real() + offset);
  return v;
}

// Must run after the value, force or offset has changed, since it compares what readers see now
// with the last noted truth. Going from 0 to 1 counts one rise and repeating 1 counts none. A
// write hidden beneath a force changes nothing seen, so it adds no rise. Slots of other kinds are
// ignored.
void SignalMemory::note_di(int slot) {
  if (slot < 0 || slot >= kIndexes) return;
  const size_t i = static_cast<size_t>(slot);
  const bool now = seen(slot).truthy();
  if (now && !di_seen_[i]) ++di_rises_[i];
  di_seen_[i] = now;
}

Value SignalMemory::get(std::string_view name) const {
  std::lock_guard lock(mutex_);
  int slot = known_slot(name);
  // With no force or offset anywhere, the written value is what readers see, so the list searches
  // are skipped.
  if (forced_.empty() && offsets_.empty()) return values_[static_cast<size_t>(slot)];
  return seen(slot);
}

bool SignalMemory::get_bool(std::string_view name) const {
  std::lock_guard lock(mutex_);
  int slot = known_slot(name);
  if (forced_.empty() && offsets_.empty()) return values_[static_cast<size_t>(slot)].truthy();
  return seen(slot).truthy();
}

Value SignalMemory::get_fixed(int index) const {
  check_fixed(index);
  std::lock_guard lock(mutex_);
  if (forced_.empty() && offsets_.empty()) return values_[static_cast<size_t>(index)];
  return seen(index);
}

bool SignalMemory::get_bool_fixed(int index) const {
  check_fixed(index);
  std::lock_guard lock(mutex_);
  if (forced_.empty() && offsets_.empty()) return values_[static_cast<size_t>(index)].truthy();
  return seen(index).truthy();
}

Value SignalMemory::get_written(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return values_[static_cast<size_t>(known_slot(name))];
}

void SignalMemory::read_written_fixed(std::vector<Value>& out) const {
  std::lock_guard lock(mutex_);
  out.assign(values_.begin(), values_.begin() + kFixed);
}

std::string SignalMemory::fixed_name(int index) {
  check_fixed(index);
  return slot_name(static_cast<size_t>(index));
}

void SignalMemory::force(std::string_view name, Value v) {
  std::lock_guard lock(mutex_);
  int slot = known_slot(name);
  for (auto& [s, forced] : forced_) {
    if (s == slot) {
      // Replaced in place, so the slot has at most one entry and keeps its position in forces().
      forced = std::move(v);
      note_di(slot);
      return;
    }
  }
  forced_.emplace_back(slot, std::move(v));
  note_di(slot);
}

bool SignalMemory::unforce(std::string_view name) {
  std::lock_guard lock(mutex_);
  int slot = slot_of(name);
  for (auto it = forced_.begin(); it != forced_.end(); ++it) {
    // An unknown name gives slot -1, which matches no entry, so the call returns false instead of
    // throwing.
    if (it->first == slot) {
      forced_.erase(it);
      // Ending a force can itself be a rise: an input forced to 0 over a written 1 now reads 1 and
      // is counted.
      note_di(slot);
      return true;
    }
  }
  return false;
}

SignalList SignalMemory::forces() const {
  std::lock_guard lock(mutex_);
  SignalList out;
  for (const auto& [slot, v] : forced_) {
    const size_t s = static_cast<size_t>(slot);
    out.emplace_back(s < kFixed ? slot_name(s) : extra_names_[s - kFixed], v);
  }
  return out;
}

void SignalMemory::set_offset(std::string_view name, double offset) {
  std::lock_guard lock(mutex_);
  int slot = known_slot(name);
  for (auto it = offsets_.begin(); it != offsets_.end(); ++it) {
    if (it->first == slot) {
      // A zero offset is removed rather than stored, so offsets_ can become empty again and reads
      // regain their short path.
      if (offset == 0)
        offsets_.erase(it);
      else
        it->second = offset;
      note_di(slot);
      return;
    }
  }
  if (offset != 0) offsets_.emplace_back(slot, offset);
  note_di(slot);
}

void SignalMemory::set(std::string_view name, Value v) {
  std::lock_guard lock(mutex_);
  int slot = slot_of(name);
  if (slot >= 0) {
    values_[static_cast<size_t>(slot)] = std::move(v);
    note_di(slot);
    return;
  }
  // The new slot is the vector's size before the push. The map, the name list and the vector must
  // grow together, so that slot 4000 + i always belongs to extra_names_[i].
  extra_.emplace(std::string(name), static_cast<int>(values_.size()));
  extra_names_.emplace_back(name);
  values_.push_back(std::move(v));
}

void SignalMemory::write_batch(const SignalList& values) {
  std::lock_guard lock(mutex_);
  // The slot is looked up just before each write, so a new name listed twice is added once and
  // then overwritten.
  for (const auto& [name, v] : values) write_locked(name, slot_of(name), v);
  // Noted after all writes: a digital input at 0 given 1 and then 0 in one batch ends at 0 and
  // counts no rise. A slot queued twice is harmless, as the second note sees no change.
  for (int slot : batch_di_) note_di(slot);
  batch_di_.clear();
}

void SignalMemory::write_batch(const SignalList& values, const std::vector<int>& fixed) {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string& name = values[i].first;
    // A negative entry marks a name that is not fixed; it may still be an added one, so it is
    // looked up. `fixed` must be at least as long as `values`.
    const int slot = fixed[i] >= 0 ? fixed[i] : slot_of(name);
    write_locked(name, slot, values[i].second);
  }
  for (int slot : batch_di_) note_di(slot);
  batch_di_.clear();
}

void SignalMemory::write_locked(const std::string& name, int slot, const Value& v) {
  if (slot >= 0) {
    values_[static_cast<size_t>(slot)] = v;
    if (slot < kIndexes) batch_di_.push_back(slot);
    return;
  }
  extra_.emplace(name, static_cast<int>(values_.size()));
  extra_names_.push_back(name);
  values_.push_back(v);
}

SignalList SignalMemory::snapshot() const {
  std::lock_guard lock(mutex_);
  SignalList out;
  out.reserve(values_.size());
  for (size_t slot = 0; slot < kFixed; ++slot) out.emplace_back(slot_name(slot), values_[slot]);
  for (size_t i = 0; i < extra_names_.size(); ++i)
    out.emplace_back(extra_names_[i], values_[kFixed + i]);
  for (const auto& [slot, v] : forced_) out[static_cast<size_t>(slot)].second = v;
  // Runs after the forces but goes through seen(), so a slot with both still shows its forced
  // value.
  for (const auto& [slot, offset] : offsets_) out[static_cast<size_t>(slot)].second = seen(slot);
  return out;
}

size_t SignalMemory::size() const {
  std::lock_guard lock(mutex_);
  return values_.size();
}

void SignalMemory::write_outputs(const std::array<bool, 128>& digital,
                                 const std::array<int16_t, 64>& analog) {
  std::lock_guard lock(mutex_);
  // Only outputs are written, so no rise needs noting. Digital outputs from 128 and analog outputs
  // from 64 keep their values.
  for (size_t i = 0; i < digital.size(); ++i)
    values_[kDo * kIndexes + i] = Value(digital[i] ? 1 : 0);
  for (size_t i = 0; i < analog.size(); ++i) values_[kAo * kIndexes + i] = Value(int{analog[i]});
}

void SignalMemory::read_inputs(InputImage& out) const {
  std::lock_guard lock(mutex_);
  // Copied under the same lock as the values, so the counts and the input states belong to the
  // same moment.
  out.di_rises = di_rises_;
  input_values(out, kIndexes);
}

void SignalMemory::read_input_values(InputImage& out, size_t digital) const {
  std::lock_guard lock(mutex_);
  // Capped at 1000, since a larger count would run past the digital inputs into the next kind's
  // slots and past the bitset.
  input_values(out, std::min<size_t>(digital, kIndexes));
}

void SignalMemory::input_values(InputImage& out, size_t digital) const {
  out.di.reset();
  out.ai.fill(0);
  // Written values are copied first; afterwards only slots with an offset or force are corrected,
  // which avoids searching both lists for every input.
  for (size_t i = 0; i < digital; ++i)
    if (values_[kDi * kIndexes + i].truthy()) out.di.set(i);
  for (size_t i = 0; i < out.ai.size(); ++i) out.ai[i] = wire_value(values_[kAi * kIndexes + i]);
  if (forced_.empty() && offsets_.empty()) return;
  auto apply = [&](int slot) {
    const size_t s = static_cast<size_t>(slot);
    if (s >= kDi * kIndexes && s < kDi * kIndexes + digital) {
      out.di.set(s - kDi * kIndexes, seen(slot).truthy());
    } else if (s >= kAi * kIndexes && s < kAi * kIndexes + out.ai.size()) {
      out.ai[s - kAi * kIndexes] = wire_value(seen(slot));
    }
  };
  // The order of these two loops does not matter, because seen() settles which of force and offset
  // applies.
  for (const auto& entry : offsets_) apply(entry.first);
  for (const auto& entry : forced_) apply(entry.first);
}

Value SignalMemory::output_seen(size_t i, size_t digital, bool plain) const {
  const int slot =
      static_cast<int>(i < digital ? kDo * kIndexes + i : kAo * kIndexes + (i - digital));
  return plain ? values_[static_cast<size_t>(slot)] : seen(slot);
}

void SignalMemory::read_outputs(size_t digital, size_t analog, std::vector<Value>& out) const {
  std::lock_guard lock(mutex_);
  out.resize(digital + analog);
  const bool plain = forced_.empty() && offsets_.empty();
  for (size_t i = 0; i < digital + analog; ++i) out[i] = output_seen(i, digital, plain);
}

void SignalMemory::follow_written_fixed(std::vector<Value>& known,
                                        std::vector<int>& changed) const {
  std::lock_guard lock(mutex_);
  // Any size other than 4000 counts as a first call: everything is copied and every place
  // reported. `changed` is only appended to, so the caller empties it between calls.
  if (known.size() != kFixed) {
    known.assign(values_.begin(), values_.begin() + kFixed);
    for (int place = 0; place < kFixed; ++place) changed.push_back(place);
    return;
  }
  for (size_t place = 0; place < kFixed; ++place) {
    if (values_[place] == known[place]) continue;
    known[place] = values_[place];
    changed.push_back(static_cast<int>(place));
  }
}

void SignalMemory::follow_outputs(size_t digital, size_t analog, std::vector<Value>& known,
                                  std::vector<int>& changed) const {
  std::lock_guard lock(mutex_);
  // What a position means depends on `digital`, so a caller reusing `known` should pass the same
  // counts each time.
  known.resize(digital + analog);
  const bool plain = forced_.empty() && offsets_.empty();
  for (size_t i = 0; i < digital + analog; ++i) {
    Value now = output_seen(i, digital, plain);
    if (now == known[i]) continue;
    known[i] = std::move(now);
    changed.push_back(static_cast<int>(i));
  }
}

void SignalMemory::init() {
  std::lock_guard lock(mutex_);
  values_.assign(kFixed, Value(0));
  extra_.clear();
  extra_names_.clear();
  forced_.clear();
  offsets_.clear();
  // Only the noted truth is reset. di_rises_ keeps its totals because readers take differences
  // between them, and an input set to 1 after this counts as a new rise.
  di_seen_.reset();
}

void mem_init(SignalMemory& mem) { mem.init(); }

}  // namespace zeb
