/*
 * Checks the signal store by writing batches and reading them back by name, as an ordered snapshot
 * or as an input image. A new memory already holds 4000 names, and a batch may add others behind
 * them. Outputs go from two arrays into named values, while inputs go from named values of mixed
 * kinds into typed arrays, where each is converted. The last test runs a writer thread against
 * snapshots taken at the same time.
 */
#include "zeblib/signal_memory.h"

#include <gtest/gtest.h>

#include <thread>

#include "zeblib/errors.h"

namespace zeb {
namespace {

TEST(SignalMemory, HoldsTheFourKindsAtZero) {
  SignalMemory mem;
  mem_init(mem);
  EXPECT_EQ(mem.size(), 4000u);
  // Digital names carry three digits and analog ones two below 100, so another spelling of the
  // same number is not found. Case matters too.
  for (const char* name : {"IORSH_DI_000", "IORSH_DO_999", "IORSH_AI_00", "IORSH_AI_99",
                           "IORSH_AI_100", "IORSH_AO_999"})
    EXPECT_EQ(mem.get(name), Value(0)) << name;
  for (const char* name : {"IORSH_DI_1000", "IORSH_DI_01", "IORSH_AI_5", "IORSH_AI_005",
                           "IORSH_XX_000", "iorsh_di_000"})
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
  // mem_init is not called here: construction alone fills the memory, so one known and one new
  // name give 4000 + 1 entries.
  mem.write_batch({{"IORSH_DI_005", true}, {"MY_SIGNAL", 2.5}});
  EXPECT_EQ(mem.get("IORSH_DI_005"), Value(true));
  EXPECT_EQ(mem.get("MY_SIGNAL"), Value(2.5));
  EXPECT_EQ(mem.size(), 4001u);
  auto snap = mem.snapshot();
  EXPECT_EQ(snap.front().first, "IORSH_DI_000");
  EXPECT_EQ(snap.back().first, "MY_SIGNAL");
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

  // Digital inputs take the truth of a value, so "x" reads as true. Analog inputs drop the
  // fraction (-3.7 gives -3) and wrap to 16 bits (70000 gives 4464, -32769 gives 32767); text and
  // null read as 0.
  mem.write_batch({{"IORSH_DI_999", 1},    {"IORSH_DI_001", "x"},  {"IORSH_AI_00", 8191},
                   {"IORSH_AI_01", true},  {"IORSH_AI_02", -3.7},  {"IORSH_AI_03", 70000},
                   {"IORSH_AI_04", "text"}, {"IORSH_AI_05", Value()}, {"IORSH_AI_06", -32769}});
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
}

// Batch writes are indivisible: a reader never sees half of one.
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
    // Entries 1000 to 1127 are the 128 digital outputs, as the 1000 digital inputs come first.
    // Each batch fills them with one value, so two different values in a snapshot would mean a
    // torn write.
    Value first = snap[1000].second;
    for (int i = 1; i < 128; ++i) ASSERT_EQ(snap[1000 + i].second, first);
  }
  writer.join();
}

}  // namespace
}  // namespace zeb
