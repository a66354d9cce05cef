#include "place/binpack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "place/bp_test_oracle.h"

namespace pako::place {
namespace {

// A small budget in steps keeps every run short and the same on every
// machine; the deadline only guards a broken search.
bp_limits small_budget(uint64_t seed = 1, uint64_t steps = 20000000) {
  bp_limits l;
  l.seed = seed;
  l.max_steps = steps;
  return l;
}

// Every item placed in one of the bins, except those heavier than a bin,
// and no bin over capacity.
void expect_sound(const std::vector<bp_units>& w, bp_units c, const bp_result& r) {
  ASSERT_EQ(r.bin.size(), w.size());
  std::vector<bp_units> load(r.bins, 0);
  for (size_t i = 0; i < w.size(); i++) {
    if (w[i] > c) {
      EXPECT_EQ(r.bin[i], BP_UNPLACED) << i;
      continue;
    }
    ASSERT_LT(r.bin[i], r.bins) << i;
    load[r.bin[i]] += w[i];
  }
  for (uint32_t b = 0; b < r.bins; b++) EXPECT_LE(load[b], c) << "bin " << b;
}

// Four triplets of three items that fill a bin exactly, shuffled.
std::vector<bp_units> triplets(uint32_t count, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<bp_units> w;
  for (uint32_t t = 0; t < count; t++) {
    bp_units a = std::uniform_int_distribution<bp_units>(380, 490)(gen);
    bp_units b = std::uniform_int_distribution<bp_units>(250, (1000 - a) / 2)(gen);
    w.insert(w.end(), {a, b, 1000 - a - b});
  }
  std::shuffle(w.begin(), w.end(), gen);
  return w;
}

TEST(BinPackBound, L2AgainstHandCounts) {
  struct example {
    std::vector<bp_units> w;
    bp_units c;
    uint32_t l2;
  };
  const example examples[] = {
      {{}, 10, 0},
      {{600, 500, 400, 500}, 1000, 2},
      {{6, 6, 6, 6, 2}, 10, 4},         // four over half: more than the sum says
      {{4, 4, 4, 4, 4}, 10, 2},         // two a bin only, which L2 cannot see
      {{10, 10, 10}, 10, 3},
      {{7, 3, 7, 3, 7, 3}, 10, 3},
      {{99, 1, 1, 1, 50, 50}, 100, 3},  // 50s: exactly half, in J3
  };
  for (const example& x : examples) EXPECT_EQ(bp_bound_l2(x.w, x.c), x.l2);
}

// Instances whose optimum is known; the small ones are closed by the exact
// search, the rest reached by the local search within the step budget.
TEST(BinPackSolve, ReachesKnownOptima) {
  struct example {
    const char* name;
    std::vector<bp_units> w;
    bp_units c;
    uint32_t optimum;
  };
  const example examples[] = {
      {"worked example", {600, 500, 400, 500}, 1000, 2},
      {"two a bin", {4, 4, 4, 4, 4}, 10, 3},
      {"best fit needs 3", {550, 200, 350, 200, 600, 100}, 1000, 2},
      {"four triplets", triplets(4, 7), 1000, 4},
      {"twenty triplets", triplets(20, 11), 1000, 20},
      {"N1c1w1_a",
       {99, 99, 96, 96, 92, 92, 91, 88, 87, 86, 85, 76, 74, 72, 69, 67, 67,
        62, 61, 56, 52, 51, 49, 46, 44, 42, 40, 40, 33, 33, 30, 30, 29, 28,
        28, 27, 25, 24, 23, 22, 21, 20, 17, 14, 13, 11, 10, 7,  7,  3},
       100, 25},
      {"t60_00",
       {3660, 2680, 3660, 4300, 2630, 3070, 4140, 2870, 2990, 4950, 2510, 2540,
        4740, 2520, 2740, 3700, 2690, 3610, 4730, 2520, 2750, 4720, 2590, 2690,
        4440, 2580, 2980, 4390, 2730, 2880, 4450, 2720, 2830, 4190, 2610, 3200,
        3630, 2710, 3660, 3550, 2730, 3720, 4660, 2620, 2720, 3570, 2920, 3510,
        3950, 2550, 3500, 3500, 3030, 3470, 4500, 2520, 2980, 4100, 2750, 3150},
       10000, 20},
  };
  for (const example& x : examples) {
    bp_result r = bp_solve(x.w, x.c, small_budget());
    expect_sound(x.w, x.c, r);
    EXPECT_EQ(r.bins, x.optimum) << x.name << " after " << r.steps << " steps";
    EXPECT_TRUE(r.proven) << x.name;
  }
}

TEST(BinPackSolve, DegenerateInputs) {
  struct example {
    const char* name;
    std::vector<bp_units> w;
    bp_units c;
    uint32_t bins;
  };
  const example examples[] = {
      {"nothing", {}, 100, 0},
      {"one item", {40}, 100, 1},
      {"all exactly the capacity", {100, 100, 100, 100, 100}, 100, 5},
      {"none fits", {101, 500}, 100, 0},
      {"some do not fit", {101, 60, 500, 40, 60}, 100, 2},
      {"weightless items", {0, 0, 30}, 100, 1},
      {"only weightless", {0, 0}, 100, 1},
      {"capacity one", {1, 1, 1, 2}, 1, 3},
  };
  for (const example& x : examples) {
    bp_result r = bp_solve(x.w, x.c, small_budget());
    expect_sound(x.w, x.c, r);
    EXPECT_EQ(r.bins, x.bins) << x.name;
  }
}

TEST(BinPackSolve, SameSeedSamePlan) {
  std::mt19937 gen(5);
  std::vector<bp_units> w(300);
  for (bp_units& x : w) x = std::uniform_int_distribution<bp_units>(20, 100)(gen);
  // A step cap short of the optimum, so the search itself decides the plan.
  for (uint64_t steps : {2000u, 200000u}) {
    bp_result a = bp_solve(w, 150, small_budget(3, steps));
    bp_result b = bp_solve(w, 150, small_budget(3, steps));
    expect_sound(w, 150, a);
    EXPECT_EQ(a.bin, b.bin);
    EXPECT_EQ(a.bins, b.bins);
    EXPECT_EQ(a.steps, b.steps);
  }
}

// Reports come in strictly falling counts, all below the start plan, and
// the last is the result.
TEST(BinPackSolve, ImprovesOnTheStartPlanAndReportsEachStep) {
  std::vector<bp_units> w = triplets(20, 3);
  std::vector<uint32_t> start(w.size());
  for (size_t i = 0; i < w.size(); i++) start[i] = static_cast<uint32_t>(i / 2);
  std::vector<uint32_t> reports;
  bp_limits l = small_budget();
  l.report = [](uint32_t bins, void* context) {
    static_cast<std::vector<uint32_t>*>(context)->push_back(bins);
  };
  l.context = &reports;
  bp_result r = bp_solve(w, 1000, l, &start, 30);
  expect_sound(w, 1000, r);
  EXPECT_EQ(r.bins, 20u);
  ASSERT_FALSE(reports.empty());
  EXPECT_LT(reports.front(), 30u);
  for (size_t k = 1; k < reports.size(); k++) EXPECT_LT(reports[k], reports[k - 1]);
  EXPECT_EQ(reports.back(), r.bins);
}

// A start plan that meets the bound ends the search before any work; one
// bin above it does not.
TEST(BinPackSolve, StopsExactlyAtTheBound) {
  const std::vector<bp_units> w = {600, 500, 400, 500};  // bound 2
  const std::vector<uint32_t> two = {0, 1, 1, 0};
  const std::vector<uint32_t> three = {0, 1, 2, 1};
  bool reported = false;
  bp_limits l = small_budget();
  l.report = [](uint32_t, void* context) { *static_cast<bool*>(context) = true; };
  l.context = &reported;

  bp_result r = bp_solve(w, 1000, l, &two, 2);
  EXPECT_EQ(r.bins, 2u);
  EXPECT_EQ(r.bin, two);
  EXPECT_EQ(r.steps, 0u);
  EXPECT_TRUE(r.proven);
  EXPECT_FALSE(reported);

  r = bp_solve(w, 1000, l, &three, 3);
  expect_sound(w, 1000, r);
  EXPECT_EQ(r.bins, 2u);
  EXPECT_GT(r.steps, 0u);
  EXPECT_TRUE(reported);
}

// Sound plans, never worse than the start, bound never above the result,
// on instances of every shape: tiny and huge capacities, many equal items,
// items over capacity, and budgets that end in every phase.
TEST(BinPackSolve, SoundOnRandomShapes) {
  std::mt19937_64 gen(17);
  for (int round = 0; round < 300; round++) {
    const bp_units c = round % 5 == 0 ? 1 + gen() % 3 : round % 7 == 0 ? (bp_units{1} << 40) : 10 + gen() % 2000;
    const uint32_t n = static_cast<uint32_t>(gen() % 80);
    const uint32_t kinds = 1 + static_cast<uint32_t>(gen() % 6);
    std::vector<bp_units> values(kinds);
    for (bp_units& v : values) v = gen() % (c + c / 4 + 1);
    std::vector<bp_units> w(n);
    for (bp_units& x : w) x = gen() % 3 == 0 ? values[gen() % kinds] : gen() % (c + 1);
    // Start: one bin per placeable item.
    std::vector<uint32_t> start(n, BP_UNPLACED);
    uint32_t bins = 0;
    for (uint32_t i = 0; i < n; i++)
      if (w[i] <= c) start[i] = bins++;
    bp_result r = bp_solve(w, c, small_budget(round, gen() % 200000), &start, bins);
    expect_sound(w, c, r);
    EXPECT_LE(r.bins, std::max<uint32_t>(bins, 1)) << round;
    EXPECT_LE(r.bound, r.bins) << round;
    if (HasFailure()) return;
  }
}

// Against brute force on small random sets: with room to finish, the count
// is the optimum and proven; with budgets that end in any phase, the bound
// never passes the optimum and a plan marked proven is optimal.
TEST(BinPackSolve, MatchesBruteForceOnSmallSets) {
  std::mt19937_64 gen(23);
  for (int round = 0; round < 400; round++) {
    const uint32_t n = 1 + static_cast<uint32_t>(gen() % 12);
    bp_units c = 10 + gen() % (round % 3 == 0 ? 20 : 1000);
    std::vector<bp_units> w(n);
    for (bp_units& x : w) x = 1 + gen() % c;
    if (round % 4 == 1)  // many items near half a bin or a third
      for (bp_units& x : w) x = c / (2 + gen() % 2) + gen() % 3 - 1;
    if (round % 4 == 2) {  // full bins cut into pieces: greedy packings miss them
      c = 1000;
      w.clear();
      for (uint32_t b = 0, k = 0; b < 4 && w.size() + 3 <= 12; b++) {
        w.push_back(c);
        for (k = 1 + gen() % 3; k > 0; k--) {
          bp_units& whole = w.back();
          if (whole < 100) break;
          bp_units piece = 50 + gen() % (whole - 99);
          whole -= piece;
          w.push_back(piece);
        }
      }
      std::shuffle(w.begin(), w.end(), gen);
    }
    if (round % 8 == 3) {
      c = 1000;
      w = triplets(3 + round % 16 / 8, static_cast<uint32_t>(round));
    }
    const uint32_t optimum = brute_force_bins(w, c);
    bp_result r = bp_solve(w, c, small_budget(round));
    expect_sound(w, c, r);
    EXPECT_EQ(r.bins, optimum) << "round " << round;
    EXPECT_TRUE(r.proven) << "round " << round;
    EXPECT_LE(r.bound, optimum) << "round " << round;

    const uint32_t n_now = static_cast<uint32_t>(w.size());
    std::vector<uint32_t> start(n_now);
    for (uint32_t i = 0; i < n_now; i++) start[i] = i;
    r = bp_solve(w, c, small_budget(round, gen() % 3000), &start, n_now);
    expect_sound(w, c, r);
    EXPECT_LE(r.bound, optimum) << "round " << round;
    if (r.proven) {
      EXPECT_EQ(r.bins, optimum) << "round " << round;
    }
    if (HasFailure()) return;
  }
}

// A set whose LP bound (61) is below its optimum (62), Schoenfield's
// hBPP14: only an exhausted search for 61 bins proves 62. With budgets that
// end anywhere in the phases: sound, never below the optimum, the bound
// never above it; with enough steps, proven.
TEST(BinPackSolve, ProvesAnOptimumAboveTheLpBound) {
  const std::vector<bp_units> w = hbpp14_weights();
  for (uint64_t steps : {2000000u, 8000000u, 20000000u, 40000000u, 600000000u}) {
    for (uint64_t seed : {1u, 2u}) {
      bp_result r = bp_solve(w, 1000, small_budget(seed, steps));
      expect_sound(w, 1000, r);
      EXPECT_GE(r.bins, 62u) << steps;
      EXPECT_LE(r.bins, 63u) << steps;
      EXPECT_LE(r.bound, 62u) << steps;
      EXPECT_EQ(r.proven, r.bins == 62 && r.bound == 62) << steps;
      if (steps == 600000000u) {
        EXPECT_TRUE(r.proven) << "seed " << seed;
      }
    }
  }
}

// Schoenfield's hBPP360: the LP's bound (62) is the optimum, but the local
// search alone takes thousands of millions of steps to find a plan of 62;
// the dives on the LP find it within a few hundred million, whatever the
// seed, and the same way again for the same seed.
TEST(BinPackSolve, DivesReachTheLpBoundOnAHardSet) {
  const std::vector<bp_units> w = {
      795, 794, 788, 786, 780, 779, 776, 768, 757, 751, 746, 732, 729, 724, 724,
      720, 712, 701, 699, 692, 683, 680, 676, 674, 657, 656, 653, 645, 644, 642,
      640, 639, 637, 632, 624, 622, 618, 616, 603, 594, 593, 588, 581, 580, 577,
      572, 566, 563, 558, 550, 548, 547, 545, 540, 538, 512, 508, 507, 502, 500,
      491, 485, 481, 478, 478, 472, 465, 465, 464, 451, 450, 444, 439, 430, 429,
      428, 411, 409, 409, 384, 380, 378, 372, 371, 370, 354, 351, 351, 350, 350,
      338, 330, 321, 314, 306, 299, 285, 284, 281, 280, 275, 253, 248, 234, 232,
      232, 215, 212, 207, 199, 195, 192, 187, 185, 183, 176, 172, 171, 170, 168,
      166, 165, 162, 156, 156, 153, 141, 135, 126, 125, 121, 115, 110, 110, 109,
      103, 100, 98, 96, 91, 90, 83, 72, 69, 56, 55, 54, 52, 51, 48, 48, 37, 36,
      23, 23, 21, 20, 20, 16, 12};
  for (uint64_t seed : {1u, 2u, 3u, 4u}) {
    bp_result r = bp_solve(w, 1000, small_budget(seed, 400000000));
    expect_sound(w, 1000, r);
    EXPECT_EQ(r.bins, 62u) << "seed " << seed << " after " << r.steps << " steps";
    EXPECT_TRUE(r.proven) << "seed " << seed;
    // The same seed, the same plan by the same steps.
    bp_result again = bp_solve(w, 1000, small_budget(seed, 400000000));
    EXPECT_EQ(again.bin, r.bin) << "seed " << seed;
    EXPECT_EQ(again.steps, r.steps) << "seed " << seed;
  }
}

// Full bins cut into 2 to 6 pieces, shuffled: the optimum is the bins cut,
// every bin of it full. Large enough for the dives and the local search,
// with budgets that end anywhere in them: sound, the bound never above the
// optimum, and a plan proven only when it is the optimum.
TEST(BinPackSolve, DivesStaySoundOnPerfectPackings) {
  std::mt19937_64 gen(41);
  for (int round = 0; round < 24; round++) {
    const bp_units c = round % 3 == 0 ? 100 : round % 3 == 1 ? 1000 : 100000;
    const uint32_t optimum = 10 + static_cast<uint32_t>(gen() % 30);
    std::vector<bp_units> w;
    for (uint32_t b = 0; b < optimum; b++) {
      bp_units whole = c;
      for (uint32_t k = 1 + static_cast<uint32_t>(gen() % 5); k > 0 && whole > c / 10; k--) {
        bp_units piece = 1 + gen() % (whole - 1);
        w.push_back(piece);
        whole -= piece;
      }
      w.push_back(whole);
    }
    std::shuffle(w.begin(), w.end(), gen);
    bp_result r = bp_solve(w, c, small_budget(round, gen() % 30000000));
    expect_sound(w, c, r);
    EXPECT_GE(r.bins, optimum) << "round " << round;
    EXPECT_LE(r.bound, optimum) << "round " << round;
    if (r.proven) {
      EXPECT_EQ(r.bins, optimum) << "round " << round;
    }
    if (HasFailure()) return;
  }
}

// The budget is kept: a run capped at a few steps returns a sound plan no
// worse than its start.
TEST(BinPackSolve, KeepsTheBudget) {
  std::vector<bp_units> w = triplets(300, 9);
  std::vector<uint32_t> start(w.size());
  for (size_t i = 0; i < w.size(); i++) start[i] = static_cast<uint32_t>(i);
  bp_result r = bp_solve(w, 1000, small_budget(1, 50), &start, static_cast<uint32_t>(w.size()));
  expect_sound(w, 1000, r);
  EXPECT_LE(r.bins, w.size());
  EXPECT_LT(r.steps, 50u + 2 * w.size());
}

// Past the LP's other uses (more than LP_ITEMS items) but with few weights,
// as a large file table of similar files has: the rounded LP and a search
// of what it leaves reach L1 on 100,000 items, where the local search alone
// stays 25 bins above with the same steps; and the plan is the same for the
// same seed.
TEST(BinPackSolve, RoundsTheLpOnALargeSet) {
  auto draw = [](uint32_t n, bp_units* sum) {
    std::mt19937 gen(7);
    std::vector<bp_units> w(n);
    *sum = 0;
    for (bp_units& x : w) *sum += x = std::uniform_int_distribution<bp_units>(489, 977)(gen);
    return w;
  };
  const bp_units c = 2880;
  bp_units sum;
  std::vector<bp_units> w = draw(100000, &sum);
  const uint32_t l1 = static_cast<uint32_t>((sum + c - 1) / c);
  bp_result r = bp_solve(w, c, small_budget(3, 3000000000));
  expect_sound(w, c, r);
  EXPECT_LE(r.bins, l1 + 1);
  EXPECT_GE(r.bound, l1);

  w = draw(12000, &sum);
  bp_result a = bp_solve(w, c, small_budget(3, 300000000));
  bp_result b = bp_solve(w, c, small_budget(3, 300000000));
  expect_sound(w, c, a);
  EXPECT_EQ(a.bin, b.bin);
}

}  // namespace
}  // namespace pako::place
