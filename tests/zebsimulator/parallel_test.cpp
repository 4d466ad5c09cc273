// Splitting a suite over CI runners, and how many plants a parallel run starts.
#include "zebsimulator/scenario/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "zeblib/value/errors.h"

namespace zeb {
namespace {

TEST(Shard, ParsesKOverNAndRefusesTheRest) {
  const Shard s = parse_shard("2/3");
  EXPECT_EQ(s.k, 2);
  EXPECT_EQ(s.n, 3);
  for (const char* bad : {"", "3", "0/3", "4/3", "1/0", "-1/3", "a/b", "1/3/4", "1 /3", "/3",
                          "2/", "1/99999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_shard(bad), OptionError);
  }
}

// Every scenario runs in exactly one shard, the shards differ in size by one at most, and the
// split does not depend on the order the command line gives the files in.
TEST(Shard, SplitsBySortedPathWhateverTheOrder) {
  const std::vector<std::string> paths = {"s/e.hjson", "s/a.hjson", "s/d.hjson", "s/c.hjson",
                                          "s/b.hjson", "s/f.hjson", "s/g.hjson"};
  std::vector<std::string> reversed(paths.rbegin(), paths.rend());
  struct Case {
    int n;
  };
  for (Case c : {Case{1}, Case{2}, Case{3}, Case{7}, Case{10}}) {
    SCOPED_TRACE("n = " + std::to_string(c.n));
    std::multiset<std::string> all;
    size_t smallest = paths.size(), largest = 0;
    for (int k = 1; k <= c.n; ++k) {
      const auto part = shard_of(paths, {k, c.n});
      auto other = shard_of(reversed, {k, c.n});
      // Same files, kept in the order they were given.
      std::vector<std::string> sorted_part = part, sorted_other = other;
      std::sort(sorted_part.begin(), sorted_part.end());
      std::sort(sorted_other.begin(), sorted_other.end());
      EXPECT_EQ(sorted_part, sorted_other);
      std::vector<std::string> in_given_order;
      for (const auto& p : reversed)
        if (std::binary_search(sorted_part.begin(), sorted_part.end(), p)) in_given_order.push_back(p);
      EXPECT_EQ(other, in_given_order);
      all.insert(part.begin(), part.end());
      smallest = std::min(smallest, part.size());
      largest = std::max(largest, part.size());
    }
    EXPECT_EQ(all, std::multiset<std::string>(paths.begin(), paths.end()));
    EXPECT_LE(largest - smallest, 1u);
  }
  EXPECT_EQ(shard_of(paths, {1, 3}),
            (std::vector<std::string>{"s/a.hjson", "s/d.hjson", "s/g.hjson"}));
}

TEST(Jobs, TheMachineRuleStartsSeveralAndNeverMoreThanFit) {
  EXPECT_GE(jobs_for_machine(), 1);
  EXPECT_LE(jobs_that_fit(3), 3);
  EXPECT_GE(jobs_that_fit(3), 1);
  EXPECT_LT(jobs_that_fit(100000000), 100000000);
}

}  // namespace
}  // namespace zeb
