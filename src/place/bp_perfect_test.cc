#include "place/bp_perfect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "place/binpack.h"
#include "place/bp_test_oracle.h"

namespace pako::place {
namespace {

constexpr uint64_t STEPS = 50000000;  // far more than any case here needs

// Runs the search with a budget in steps only, so that every machine runs
// the same search.
uint32_t search(const std::vector<bp_units>& w, bp_units c, uint32_t bins,
                std::vector<uint32_t>* bin, uint64_t steps = STEPS, uint64_t seed = 1) {
  bp_limits limits;
  limits.max_steps = steps;
  budget_record budget{&limits};
  return bp_perfect_search(w, c, bins, budget, UINT64_MAX, seed, bin);
}

// Every item in one of `used` bins, none over capacity, the room left in
// all at most `room`.
void expect_plan(const std::vector<bp_units>& w, bp_units c, uint32_t used,
                 const std::vector<uint32_t>& bin, bp_units room) {
  ASSERT_EQ(bin.size(), w.size());
  std::vector<bp_units> load(used, 0);
  for (size_t i = 0; i < w.size(); i++) {
    ASSERT_LT(bin[i], used) << i;
    load[bin[i]] += w[i];
  }
  bp_units left = 0;
  for (uint32_t b = 0; b < used; b++) {
    ASSERT_LE(load[b], c) << "bin " << b;
    left += c - load[b];
  }
  EXPECT_LE(left, room);
}

// A perfect packing shaped like the hard sets built to have one: per bin
// one item above half the capacity (more often a large one), and its room cut into one of about
// five sixths and an even one of about a sixth (give or take a little), so
// that many bins differ by a unit or two; `cut` more bins cut into six
// pieces at random.
std::vector<bp_units> triples(uint32_t bins, uint32_t cut, bp_units c, uint32_t seed) {
  std::mt19937 gen(seed);
  auto uniform = [&](bp_units lo, bp_units hi) {
    return std::uniform_int_distribution<bp_units>(lo, hi)(gen);
  };
  std::vector<bp_units> w;
  for (uint32_t b = 0; b < bins; b++) {
    double f = std::sqrt(std::uniform_real_distribution<double>(0, 1)(gen));
    bp_units big = std::max<bp_units>(c / 2 + 1, static_cast<bp_units>((0.48 + 0.42 * f) * c));
    while (std::find(w.begin(), w.end(), big) != w.end()) big++;
    bp_units room = c - big;
    bp_units small = 2 * std::max<bp_units>(1, (room + uniform(0, room / 20)) / 12);
    w.insert(w.end(), {big, room - small, small});
  }
  for (uint32_t b = 0; b < cut; b++) {
    std::vector<bp_units> at = {0, c};
    while (at.size() < 7) {
      bp_units x = uniform(1, c - 1);
      if (std::find(at.begin(), at.end(), x) == at.end()) at.push_back(x);
    }
    std::sort(at.begin(), at.end());
    for (size_t i = 1; i < at.size(); i++) w.push_back(at[i] - at[i - 1]);
  }
  std::shuffle(w.begin(), w.end(), gen);
  return w;
}

TEST(BinPackPerfect, FindsPackingsOfFullBins) {
  struct shape {
    uint32_t bins, cut;
    bp_units c;
  };
  for (shape s : {shape{1, 0, 100}, shape{20, 2, 2000}, shape{30, 2, 2049}, shape{30, 1, 1000},
                  shape{0, 20, 997}, shape{12, 2, 7552}}) {
    for (uint32_t seed : {1u, 2u, 3u}) {
      std::vector<bp_units> w = triples(s.bins, s.cut, s.c, seed);
      std::vector<uint32_t> bin;
      uint32_t used = search(w, s.c, s.bins + s.cut, &bin);
      SCOPED_TRACE(testing::Message() << s.bins << " triples, " << s.cut << " cut, seed " << seed);
      ASSERT_EQ(used, s.bins + s.cut);
      expect_plan(w, s.c, used, bin, 0);
    }
  }
}

// Small random sets whose weights fill the bins exactly or within a little
// room: the search finds a plan exactly when the brute force says the bins
// suffice, and never one with more bins or more room.
TEST(BinPackPerfect, MatchesBruteForceOnSmallSets) {
  std::mt19937 gen(7);
  uint32_t found = 0, none = 0;
  for (uint32_t k = 0; k < 400; k++) {
    const bp_units c = std::uniform_int_distribution<bp_units>(16, 64)(gen);
    const uint32_t n = std::uniform_int_distribution<uint32_t>(1, 12)(gen);
    std::vector<bp_units> w;
    bp_units sum = 0;
    for (uint32_t i = 0; i < n; i++) {
      w.push_back(std::uniform_int_distribution<bp_units>(1, c)(gen));
      sum += w.back();
    }
    const uint32_t bins = static_cast<uint32_t>((sum + c - 1) / c);
    const bp_units room = bins * c - sum;
    std::vector<uint32_t> bin;
    uint32_t used = search(w, c, bins, &bin);
    testing::Message weights;
    for (bp_units x : w) weights << " " << x;
    SCOPED_TRACE(testing::Message() << "case " << k << ", capacity " << c << ":" << weights);
    if (room * 8 > c) {
      EXPECT_EQ(used, 0u);  // too much room for this search
      continue;
    }
    if (brute_force_bins(w, c) == bins) {
      ASSERT_EQ(used, bins);
      expect_plan(w, c, used, bin, room);
      found++;
    } else {
      EXPECT_EQ(used, 0u);
      none++;
    }
  }
  // Both outcomes turn up often enough to mean something.
  EXPECT_GT(found, 10u);
  EXPECT_GT(none, 10u);
}

TEST(BinPackPerfect, DeclinesWhatItCannotPack) {
  struct example {
    std::vector<bp_units> w;
    bp_units c;
    uint32_t bins;
  };
  const example examples[] = {
      {{}, 10, 0},                      // nothing to pack
      {{6, 6}, 10, 1},                  // more weight than the bins hold
      {{11, 9}, 10, 2},                 // an item over capacity
      {{5, 5, 5}, 10, 2},               // room of half a bin
      {{PERFECT_CAPACITY + 2}, PERFECT_CAPACITY + 2, 1},  // a capacity beyond the tables
      {{6, 6, 6, 2}, 10, 2},            // the sum fits, no packing does
  };
  for (const example& e : examples) {
    std::vector<uint32_t> bin;
    EXPECT_EQ(search(e.w, e.c, e.bins, &bin), 0u) << e.w.size() << " items";
  }
}

TEST(BinPackPerfect, KeepsTheStepBudget) {
  std::vector<bp_units> w = triples(130, 2, 7552, 5);
  std::vector<uint32_t> bin;
  for (uint64_t steps : {1ull, 1000ull, 300000ull}) {
    bp_limits limits;
    limits.max_steps = steps;
    budget_record budget{&limits};
    EXPECT_EQ(bp_perfect_search(w, 7552, 132, budget, UINT64_MAX, 1, &bin), 0u);
    // Past the limit by one table update at most.
    EXPECT_LE(budget.steps, steps + 2 * 7552) << steps;
  }
  // The step limit of the caller's own, with the budget left unlimited.
  bp_limits none;
  budget_record budget{&none};
  EXPECT_EQ(bp_perfect_search(w, 7552, 132, budget, 20000, 1, &bin), 0u);
  EXPECT_LE(budget.steps, 20000u + 2 * 7552);
}

TEST(BinPackPerfect, SameSeedSamePlan) {
  std::vector<bp_units> w = triples(30, 2, 1999, 11);
  std::vector<uint32_t> a, b;
  ASSERT_EQ(search(w, 1999, 32, &a, STEPS, 3), 32u);
  ASSERT_EQ(search(w, 1999, 32, &b, STEPS, 3), 32u);
  EXPECT_EQ(a, b);
}

// Through the whole search: the full-bin search meets the bound where the
// start plan and the others are a bin over, and the plan is proved.
TEST(BinPackPerfect, SolveMeetsTheBoundOnFullBinSets) {
  for (uint32_t seed : {1u, 2u}) {
    std::vector<bp_units> w = triples(30, 2, 2049, seed);
    bp_limits limits;
    limits.max_steps = 200000000;
    limits.seed = seed;
    bp_result r = bp_solve(w, 2049, limits);
    ASSERT_EQ(r.bins, 32u) << seed;
    EXPECT_TRUE(r.proven) << seed;
    expect_plan(w, 2049, r.bins, r.bin, 0);
  }
}

}  // namespace
}  // namespace pako::place
