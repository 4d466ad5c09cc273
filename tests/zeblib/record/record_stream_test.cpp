/*
 * Checks the record stream and the stages that can be chained on it: a time filter, a progress
 * reporter and a merge by time. Each stage takes over its input stream and does its work when the
 * consumer pulls, so errors in records appear at the pull and not when the chain is built. A
 * source that counts what it has produced lets the tests measure how far the stages read ahead.
 */
#include "zeblib/record/record_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "zeblib/record/jsons.h"

namespace zeb {
namespace {

Value rec(double t) { return Value(Map{{"t", t}}); }

List times(std::initializer_list<double> ts) {
  List l;
  for (double t : ts) l.push_back(rec(t));
  return l;
}

std::vector<double> times_of(RecordStream s) {
  std::vector<double> out;
  for (const Value& r : s) out.push_back(r.as_map().at("t").as_real());
  return out;
}

// A stream of records t = 0, 1, 2, ... (n of them) that counts how many it has produced, so a
// test can tell how far ahead of the consumer a pipeline pulls.
RecordStream counting(int64_t n, std::shared_ptr<int64_t> produced) {
  // The counter is shared so that the test can read it while the stream owns the function. It also
  // supplies the time of the next record, so it has to start at 0. An empty optional ends the
  // stream.
  return RecordStream::from_function([n, produced]() -> std::optional<Value> {
    if (*produced == n) return std::nullopt;
    return rec(static_cast<double>((*produced)++));
  });
}

TEST(RecordStream, IteratesOnceAndClosesAtTheEnd) {
  RecordStream s = RecordStream::from_list(times({1, 2}));
  EXPECT_EQ(times_of(std::move(s)), (std::vector<double>{1, 2}));
  RecordStream empty = RecordStream::from_list({});
  // Asking an empty stream for its beginning already finds the end, and a later next() must still
  // report the end.
  EXPECT_EQ(empty.begin(), empty.end());
  EXPECT_FALSE(empty.next());
  static_assert(std::ranges::input_range<RecordStream>);
}

TEST(FilterSinceTill, KeepsTheRecordsBetweenTheBounds) {
  struct Case {
    const char* name;
    std::optional<double> since, till;
    std::vector<double> want;
  };
  const Case cases[] = {
      {"no bounds", {}, {}, {1, 2, 3, 4, 5}},
      {"since only, inclusive", 2.0, {}, {2, 3, 4, 5}},
      {"till only, inclusive", {}, 4.0, {1, 2, 3, 4}},
      {"both", 2.5, 4.5, {3, 4}},
      {"nothing in range", 6.0, 7.0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(times_of(filter_since_till(RecordStream::from_list(times({1, 2, 3, 4, 5})), c.since,
                                         c.till)),
              c.want)
        << c.name;
  }
}

TEST(FilterSinceTill, StopsReadingAtTheFirstRecordAfterTill) {
  auto produced = std::make_shared<int64_t>(0);
  // Times 10 to 20 inclusive make 11 records. The source produces 0 to 21, which is 22, because
  // only the record at 21 shows that the range is over.
  EXPECT_EQ(drain(filter_since_till(counting(1000, produced), 10.0, 20.0)), 11);
  EXPECT_EQ(*produced, 22) << "records after the first one above till are never read";
}

TEST(FilterSinceTill, RecordWithoutTimeIsAnError) {
  // A bound has to be set here, since it is the comparison that needs the time. Building the
  // filter succeeds and the pull raises.
  auto s = filter_since_till(RecordStream::from_list({Value()}), 0.0, {});
  EXPECT_THROW(s.next(), ValueError) << "a damage marker has no time";
  auto s2 = filter_since_till(RecordStream::from_list({Value(Map{{"x", 1}})}), 0.0, {});
  EXPECT_THROW(s2.next(), ValueError);
}

TEST(Progress, ReportsEachGranularityStepOnceAndOneAtTheEnd) {
  struct Case {
    const char* name;
    double since, till, granularity;
    List records;
    std::vector<double> want;
  };
  List half_seconds;
  for (int i = 0; i <= 20; ++i) half_seconds.push_back(rec(0.5 * i));
  std::vector<double> tenths;
  for (int i = 0; i <= 10; ++i) tenths.push_back(i * 0.1);
  tenths.push_back(1.0);  // the final report after the last record
  // Fractions are rounded down to a step. With bounds 10 and 20 and steps of 0.5, time 0 is
  // clamped to 0.0, time 12 gives 0.2 and falls in the same step, time 30 is clamped to 1.0, and
  // the end adds another 1.0.
  const Case cases[] = {
      {"0.5 s steps over 0..10 by tenths", 0, 10, 0.1, half_seconds, tenths},
      {"clamped below and above", 10, 20, 0.5, times({0, 12, 30}), {0.0, 1.0, 1.0}},
      {"same step twice reported once", 0, 100, 0.01, times({0, 0.001, 0.002}), {0.0, 1.0}},
      {"empty input still ends with 1", 0, 1, 0.01, {}, {1.0}},
  };
  for (const Case& c : cases) {
    std::vector<double> got;
    int64_t passed = drain(progress(
        RecordStream::from_list(c.records), c.since, c.till, [&](double f) { got.push_back(f); },
        c.granularity));
    EXPECT_EQ(passed, static_cast<int64_t>(c.records.size())) << c.name;
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-12) << c.name;
  }
}

TEST(Progress, SinceMustBeBelowTill) {
  // Equal bounds would make the fraction a division by zero; the call itself refuses them, before
  // any pull.
  EXPECT_THROW(progress(RecordStream::from_list({}), 5, 5, [](double) {}), ValueError);
}

TEST(MergeIterablesByT, TimeOrderWithTiesToTheEarlierInput) {
  List a{Value(Map{{"t", 1}, {"src", "a"}}), Value(Map{{"t", 3}, {"src", "a"}})};
  List b{Value(Map{{"t", 2}, {"src", "b"}}), Value(Map{{"t", 3}, {"src", "b"}})};
  List c{Value(Map{{"src", "c"}})};  // no "t": counts as 0
  List got = collect(merge_iterables_by_t(RecordStream::from_list(a), RecordStream::from_list(b),
                                          RecordStream::from_list(c), RecordStream::from_list({})));
  std::vector<std::string> order;
  for (const Value& r : got) {
    // Source and time are joined into one text, so "cnull" is the record from c without a time.
    // Both records at 3 must come out with a before b.
    order.push_back(r.as_map().at("src").as_str() + json_text(r.as_map().get("t", Value())));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"cnull", "a1", "b2", "a3", "b3"}));
}

// Each stage holds a bounded number of records whatever the length of the input: when the
// consumer has taken k records, the source has produced at most k + (records the stage holds).
TEST(RecordStream, StagesPullLazilyAndHoldABoundedNumberOfRecords) {
  constexpr int64_t kN = 20000;
  auto p1 = std::make_shared<int64_t>(0);
  auto p2 = std::make_shared<int64_t>(0);
  int64_t reports = 0;
  // Both sources start at 0, so the filter drops times 0 to 9 from each, 20 records in all, before
  // the first one reaches the consumer.
  RecordStream merged = merge_iterables_by_t(counting(kN, p1), counting(kN, p2));
  RecordStream s =
      progress(filter_since_till(std::move(merged), 10.0, {}), 0, kN, [&](double) { ++reports; });
  int64_t consumed = 0;
  int64_t worst_ahead = 0;
  for (const Value& r : s) {
    (void)r;
    ++consumed;
    worst_ahead = std::max(worst_ahead, *p1 + *p2 - consumed);
  }
  EXPECT_EQ(consumed, 2 * (kN - 10));
  EXPECT_LE(worst_ahead, 2 + 20) << "one held record per merge input, plus the 20 skipped";
  // The first record kept has 10 / 20000 = 0.0005, in step 0.00, and the last has 19999 / 20000 =
  // 0.99995, in step 0.99. That makes 100 steps, and the final report is the 101st.
  EXPECT_EQ(reports, 101);  // 0.00 .. 0.99 (the last record is below till) and the final 1
}

}  // namespace
}  // namespace zeb
