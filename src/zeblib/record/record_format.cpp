/*
 * Builds the records of a recording and reads back their common fields. event_record extends the
 * map record_head starts, and the readers turn a missing or wrongly typed field into an empty view
 * or 0.
 */
#include "zeblib/record/record_format.h"

namespace zeb::record {

// Matches whole names exactly; kSequenceErrors is not among them, so load_run admits it
// separately.
bool is_action_event(std::string_view event) {
  for (std::string_view e : {kOverrideSet, kOverrideCleared, kForceSet, kForceCleared, kLinkDown,
                             kLinkUp, kScenario})
    if (event == e) return true;
  return false;
}

Value record_head(double t, std::string_view kind) {
  Map r;
  r.set(kTime, t);
  r.set(kKind, kind);
  return Value(std::move(r));
}

Value event_record(double t, std::string_view event, EventFields fields) {
  Value r = record_head(t, kEvent);
  // A reference into r, so the fields set here are in the record returned.
  Map& m = r.as_map();
  m.set(kEvent, event);
  for (const auto& [key, v] : fields) m.set(key, v);
  return r;
}

std::string_view kind_of(const Map& record) {
  const Value* v = record.find(kKind);
  return v && v->is_str() ? std::string_view(v->as_str()) : std::string_view();
}

std::string_view event_of(const Map& record) {
  const Value* v = record.find(kEvent);
  return v && v->is_str() ? std::string_view(v->as_str()) : std::string_view();
}

double time_of(const Map& record) {
  const Value* v = record.find(kTime);
  return v && v->is_number() ? v->as_real() : 0.0;
}

}  // namespace zeb::record
