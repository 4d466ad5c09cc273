// What the funnel and the reservoir share: a collecting hopper whose outlet is either shut or
// fully open (no gate travel). While it has an open command ("sig_open") it keeps what it is
// given and releases it through the open outlet into its `sink`; without one it is a plain
// chute that passes every offer straight on. It reports an amount, so it can rest on a scale.
// Simulation thread.
#pragma once

#include "zebsimulator/core/node.h"

namespace zeb {

class Hopper : public Node {
 public:
  // Takes the offer whole while the hopper has an open command, else passes it to the sink.
  Contents add_contents(NodeMap& objs, const Contents& offer, double t, double dt) override;
  // The sum of the contents.
  double get_amount() override { return contents.total(); }
  // {"d": d, "amount": ..., "contents": ...}
  Map get_info() const override;
  bool info_value(std::string_view key, Value& out) const override;

  // What it holds (for the saved plant state), and taking it back; ValueError when it is not
  // a map of materials.
  Value held_state() const override;
  void restore_held_state(const Value& held) override;
  // What the hopper holds.
  Contents contents;

 protected:
  // Declares the `open` override; the classes set their own defaults (`open`, `pouring_speed`).
  explicit Hopper(std::string name);

  // The closed switch: true while the outlet (override first) is shut. Written as a truth value.
  Value is_closed() const { return Value(_get("open") == Value(0)); }
  // Opens the latch (`d.open` 0 -> 1) logging "<key>: <opening>", and likewise for closing.
  void set_open(int open, const char* message);
  // Releases pouring_speed x outlet state x dt of the contents into the sink.
  void pour(NodeMap& objs, double t, double dt);

 private:
  bool passing_ = false;  // while an offer is being passed on (see PassOnGuard)
};

}  // namespace zeb
