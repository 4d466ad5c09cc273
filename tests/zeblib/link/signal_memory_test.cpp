#include "zeblib/link/signal_memory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "zeblib/value/errors.h"

namespace zeb {
namespace {

TEST(SignalMemory, HoldsTheFourKindsAtZero) {
  SignalMemory mem;
  mem_init(mem);
  EXPECT_EQ(mem.size(), 4000u);
  for (const char* name : {"IORSH_DI_000", "IORSH_DO_999", "IORSH_AI_00", "IORSH_AI_99",
                           "IORSH_AI_100", "IORSH_AO_999"})
    EXPECT_EQ(mem.get(name), Value(0)) << name;
  for (const char* name : {"IORSH_DI_1000", "IORSH_DI_01", "IORSH_AI_5", "IORSH_AI_005",
                           "IORSH_XX_000", "iorsh_di_000", "IORSH_DO_00a", "IORSH_AO_0000",
                           "IORSH-DI_000", "IORSH_DIX000", "IORSH_AD_000", "IORSH_OD_000"})
    EXPECT_FALSE(mem.contains(name)) << name;
  try {
    mem.get("IORSH_DI_1000");
    FAIL();
  } catch (const UnknownSignal& e) {
    EXPECT_STREQ(e.what(), "signal 'IORSH_DI_1000' is not in the memory");
  }
}

TEST(SignalMemory, NodesMayAddNames) {
  SignalMemory mem;
  mem.write_batch({{"IORSH_DI_005", true}, {"MY_SIGNAL", 2.5}});
  EXPECT_EQ(mem.get("IORSH_DI_005"), Value(true));
  EXPECT_EQ(mem.get("MY_SIGNAL"), Value(2.5));
  EXPECT_EQ(mem.size(), 4001u);
  auto snap = mem.snapshot();
  EXPECT_EQ(snap.front().first, "IORSH_DI_000");
  EXPECT_EQ(snap.back().first, "MY_SIGNAL");
}

TEST(SignalMemory, BatchWithKnownPlacesWritesAsByName) {
  const SignalList batch{{"IORSH_DI_004", 1}, {"MY_SIGNAL", 2.5}, {"IORSH_AI_07", 300},
                         {"MY_SIGNAL", 3}, {"IORSH_DI_004", 0}, {"IORSH_DI_009", 1}};
  std::vector<int> places;
  for (const auto& [name, v] : batch) places.push_back(SignalMemory::fixed_index(name));
  SignalMemory by_name, by_place;
  by_name.write_batch(batch);
  by_place.write_batch(batch, places);
  EXPECT_EQ(by_place.snapshot(), by_name.snapshot());
  InputImage a, b;
  by_name.read_inputs(a);
  by_place.read_inputs(b);
  EXPECT_EQ(a.di_rises, b.di_rises);
  EXPECT_EQ(b.di_rises[9], 1U);
}

TEST(SignalMemory, EmulatorBatchCalls) {
  SignalMemory mem;
  std::array<bool, 128> dig{};
  std::array<int16_t, 64> ana{};
  dig[3] = true;
  ana[63] = -5;
  mem.write_outputs(dig, ana);
  EXPECT_EQ(mem.get("IORSH_DO_003"), Value(1));
  EXPECT_EQ(mem.get("IORSH_DO_004"), Value(0));
  EXPECT_EQ(mem.get("IORSH_AO_63"), Value(-5));

  mem.write_batch({{"IORSH_DI_999", 1},
                   {"IORSH_DI_001", "x"},
                   {"IORSH_AI_00", 8191},
                   {"IORSH_AI_01", true},
                   {"IORSH_AI_02", -3.7},
                   {"IORSH_AI_03", 70000},
                   {"IORSH_AI_04", "text"},
                   {"IORSH_AI_05", Value()},
                   {"IORSH_AI_06", -32769}});
  InputImage in;
  mem.read_inputs(in);
  EXPECT_TRUE(in.di[999]);
  EXPECT_TRUE(in.di[1]);
  EXPECT_FALSE(in.di[0]);
  EXPECT_EQ(in.ai[0], 8191);
  EXPECT_EQ(in.ai[1], 1);
  EXPECT_EQ(in.ai[2], -3);
  EXPECT_EQ(in.ai[3], 70000 - 65536);
  EXPECT_EQ(in.ai[4], 0);
  EXPECT_EQ(in.ai[5], 0);
  EXPECT_EQ(in.ai[6], 32767);

  // The outputs in one step, forces applied as any reader sees them.
  mem.force("IORSH_AO_01", 42);
  std::vector<Value> outs;
  mem.read_outputs(128, 64, outs);
  ASSERT_EQ(outs.size(), 192u);
  EXPECT_EQ(outs[3], Value(1));
  EXPECT_EQ(outs[4], Value(0));
  EXPECT_EQ(outs[128 + 1], Value(42));
  EXPECT_EQ(outs[128 + 63], Value(-5));

  // Followed from that copy: only what changed since is given, forces as readers see them,
  // a number of another kind but equal value is no change.
  std::vector<int> moved;
  mem.set("IORSH_DO_003", 1.0);
  mem.set("IORSH_DO_005", 1);
  mem.unforce("IORSH_AO_01");
  mem.follow_outputs(128, 64, outs, moved);
  EXPECT_EQ(moved, (std::vector<int>{5, 128 + 1}));
  EXPECT_EQ(outs[5], Value(1));
  EXPECT_EQ(outs, [&] {
    std::vector<Value> fresh;
    mem.read_outputs(128, 64, fresh);
    return fresh;
  }());

  // The values written under the fixed names, whatever forces lie over them.
  std::vector<Value> written;
  moved.clear();
  mem.follow_written_fixed(written, moved);
  EXPECT_EQ(moved.size(), 4000u);
  moved.clear();
  mem.force("IORSH_DI_007", 1);
  mem.set("IORSH_AO_02", 9);
  mem.follow_written_fixed(written, moved);
  EXPECT_EQ(moved, (std::vector<int>{SignalMemory::fixed_index("IORSH_AO_02")}));
  EXPECT_EQ(written[static_cast<size_t>(moved[0])], Value(9));
  EXPECT_EQ(SignalMemory::fixed_name(moved[0]), "IORSH_AO_02");
}

// A real beyond the wire's range reads as the range's end, never wrapped round to a small or
// negative count; NaN is sent as 0.
TEST(SignalMemory, RealAnalogInputsSaturateOnTheWire) {
  SignalMemory mem;
  mem.init();
  const double inf = std::numeric_limits<double>::infinity();
  mem.write_batch({{"IORSH_AI_00", 70000.5},
                   {"IORSH_AI_01", -1e300},
                   {"IORSH_AI_02", inf},
                   {"IORSH_AI_03", -inf},
                   {"IORSH_AI_04", std::nan("")},
                   {"IORSH_AI_05", 32767.9},
                   {"IORSH_AI_06", -32768.9}});
  InputImage in;
  mem.read_inputs(in);
  EXPECT_EQ(in.ai[0], 32767);
  EXPECT_EQ(in.ai[1], -32768);
  EXPECT_EQ(in.ai[2], 32767);
  EXPECT_EQ(in.ai[3], -32768);
  EXPECT_EQ(in.ai[4], 0);
  EXPECT_EQ(in.ai[5], 32767);
  EXPECT_EQ(in.ai[6], -32768);
  mem.force("IORSH_AI_07", Value(1e17));  // forces take the same way
  mem.read_inputs(in);
  EXPECT_EQ(in.ai[7], 32767);
}

// Batch writes are indivisible: a reader never sees half of one.
TEST(SignalMemory, ForcedNameReadsItsForceWhileWritesLandUnderneath) {
  SignalMemory mem;
  mem.set("IORSH_DI_012", Value(1));
  mem.force("IORSH_DI_012", Value(0));
  mem.force("IORSH_AI_03", Value(1234));
  mem.write_batch({{"IORSH_DI_012", Value(1)}, {"IORSH_AI_03", Value(7)}});
  InputImage image;
  mem.read_inputs(image);
  EXPECT_FALSE(image.di[12]);
  EXPECT_EQ(image.ai[3], 1234);
  EXPECT_EQ(mem.get("IORSH_DI_012"), Value(0));
  EXPECT_FALSE(mem.get_bool("IORSH_DI_012"));
  EXPECT_EQ(mem.snapshot()[12].second, Value(0));
  EXPECT_EQ(mem.get_written("IORSH_AI_03"), Value(7));
  // A forced output is what the nodes read, whatever the controller sends.
  mem.force("IORSH_DO_004", Value(1));
  mem.write_outputs({}, {});
  EXPECT_EQ(mem.get("IORSH_DO_004"), Value(1));

  mem.force("IORSH_DI_012", Value(5));  // a new value keeps the force's place
  ASSERT_EQ(mem.forces().size(), 3u);
  EXPECT_EQ(mem.forces()[0], (std::pair<std::string, Value>{"IORSH_DI_012", Value(5)}));
  EXPECT_EQ(mem.forces()[2].first, "IORSH_DO_004");

  EXPECT_TRUE(mem.unforce("IORSH_DI_012"));
  EXPECT_FALSE(mem.unforce("IORSH_DI_012"));
  EXPECT_EQ(mem.get("IORSH_DI_012"), Value(1));  // the last write shows again
  mem.read_inputs(image);
  EXPECT_TRUE(image.di[12]);
  EXPECT_THROW(mem.force("IORSH_XX_1", Value(1)), UnknownSignal);
}

TEST(SignalMemory, OffsetAddsToNumericReadsUntilZero) {
  SignalMemory mem;
  mem.set("IORSH_AI_00", Value(100));
  mem.set_offset("IORSH_AI_00", 25.7);
  InputImage image;
  mem.read_inputs(image);
  EXPECT_EQ(image.ai[0], 125);  // truncated toward zero on the wire
  EXPECT_EQ(mem.get("IORSH_AI_00"), Value(125.7));
  EXPECT_EQ(mem.get_written("IORSH_AI_00"), Value(100));
  mem.force("IORSH_AI_00", Value(9));  // a force wins over an offset
  EXPECT_EQ(mem.get("IORSH_AI_00"), Value(9));
  mem.unforce("IORSH_AI_00");
  mem.set_offset("IORSH_AI_00", 0);
  EXPECT_EQ(mem.get("IORSH_AI_00"), Value(100));
  mem.init();
  EXPECT_TRUE(mem.forces().empty());
}

// The pulse counters of the I/O unit take the memory's count of rises, so a pulse that rises
// and falls between two reads of the inputs is counted, and only as readers see the input.
TEST(SignalMemory, CountsRisesOfDigitalInputsAsReadersSeeThem) {
  SignalMemory mem;
  InputImage image;
  auto rises = [&](int i) {
    mem.read_inputs(image);
    return image.di_rises[static_cast<size_t>(i)];
  };
  mem.set("IORSH_DI_003", 1);
  mem.set("IORSH_DI_003", 0);
  mem.set("IORSH_DI_003", true);
  EXPECT_EQ(rises(3), 2U);
  mem.set("IORSH_DI_003", 5);  // still true: no rise
  EXPECT_EQ(rises(3), 2U);
  // A batch counts its final value only: later entries for one signal win.
  mem.write_batch({{"IORSH_DI_004", 1}, {"IORSH_DI_004", 0}});
  EXPECT_EQ(rises(4), 0U);
  mem.write_batch({{"IORSH_DI_004", 0}, {"IORSH_DI_004", 1}, {"IORSH_DO_004", 1}});
  EXPECT_EQ(rises(4), 1U);
  // A force is what readers see: forcing rises, writes underneath do not, ending it falls.
  mem.force("IORSH_DI_005", 1);
  EXPECT_EQ(rises(5), 1U);
  mem.set("IORSH_DI_005", 1);
  mem.set("IORSH_DI_005", 0);
  EXPECT_EQ(rises(5), 1U);
  mem.unforce("IORSH_DI_005");
  mem.set("IORSH_DI_005", 1);
  EXPECT_EQ(rises(5), 2U);
  // Outputs and analog inputs count nothing.
  mem.set("IORSH_DO_006", 1);
  mem.set("IORSH_AI_06", 1);
  EXPECT_EQ(rises(6), 0U);
}

TEST(SignalMemoryConcurrency, BatchWritesAreSeenWhole) {
  SignalMemory mem;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      std::array<bool, 128> dig;
      dig.fill(i % 2 == 1);
      mem.write_outputs(dig, {});
    }
    stop = true;
  });
  while (!stop) {
    auto snap = mem.snapshot();
    Value first = snap[1000].second;
    for (int i = 1; i < 128; ++i) ASSERT_EQ(snap[1000 + i].second, first);
  }
  writer.join();
}

}  // namespace
}  // namespace zeb
