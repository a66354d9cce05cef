#include "place/bp_lp.h"

#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "place/bp_test_oracle.h"

namespace pako::place {
namespace {

std::vector<bp_kind> kinds_of(std::vector<bp_units> w) {
  std::map<bp_units, uint32_t, std::greater<bp_units>> count;
  for (bp_units x : w) count[x]++;
  std::vector<bp_kind> kinds;
  for (auto [weight, demand] : count) kinds.push_back({weight, demand});
  return kinds;
}

bp_lp_result solve(const std::vector<bp_units>& w, bp_units c, uint64_t work = UINT64_MAX / 2) {
  static bp_limits none;
  budget_record budget{&none};
  return bp_lp_solve(kinds_of(w), c, budget, {.max_work = work});
}

// Dual solutions in whole numbers, checked by hand: the bound is the value
// of all items over the most one bin holds, rounded up.
TEST(BinPackLp, DualBoundByHand) {
  struct example {
    std::vector<bp_kind> kinds;
    bp_units c;
    std::vector<uint64_t> price;
    uint32_t bound;
  };
  const example examples[] = {
      {{{6, 4}}, 10, {1}, 4},                // one a bin
      {{{4, 5}}, 10, {1}, 3},                // two a bin: ceil(5 / 2)
      {{{7, 2}, {3, 2}}, 10, {1, 1}, 2},     // 7 + 3 together: 4 / 2
      {{{7, 2}, {3, 2}}, 10, {0, 0}, 0},     // nothing has value
      {{{5, 3}, {4, 1}}, 10, {2, 1}, 2},     // 5 + 5 = 4, 5 + 4 = 3: ceil(7 / 4)
      {{{1, 3}}, uint64_t{1} << 40, {1}, 0}, // the table would be too big
  };
  for (const example& x : examples)
    EXPECT_EQ(bp_dual_bound(x.kinds, x.c, x.price), x.bound) << x.kinds.size();
}

// The LP bound where it is the optimum, in cases where L2 is below it.
TEST(BinPackLp, ProvesKnownOptima) {
  struct example {
    const char* name;
    std::vector<bp_units> w;
    bp_units c;
    uint32_t bound;
  };
  const example examples[] = {
      {"two a bin, five items", {4, 4, 4, 4, 4}, 10, 3},  // L2: 2
      {"thirds and a bit", {34, 34, 34, 34, 34, 34, 34}, 100, 4},  // L2: 3
      {"exact pairs", {7, 3, 7, 3, 6, 4}, 10, 3},  // L2 is 3 as well
      {"nine of a bit over a third", std::vector<bp_units>(9, 34), 100, 5},  // LP 4.5
  };
  for (const example& x : examples) {
    bp_lp_result r = solve(x.w, x.c);
    EXPECT_TRUE(r.solved) << x.name;
    EXPECT_EQ(r.bound, x.bound) << x.name;
  }
}

// Never above the optimum on random small sets, for any work budget; and
// the LP's own solution fits in bins and covers every item.
TEST(BinPackLp, NeverAboveTheOptimum) {
  std::mt19937_64 gen(31);
  for (int round = 0; round < 300; round++) {
    const uint32_t n = 1 + static_cast<uint32_t>(gen() % 10);
    const bp_units c = 5 + gen() % (round % 2 ? 30 : 2000);
    std::vector<bp_units> w(n);
    for (bp_units& x : w) x = 1 + gen() % c;
    if (round % 3 == 0)
      for (bp_units& x : w) x = c / 3 + gen() % 3;
    const uint32_t best = brute_force_bins(w, c);
    bp_lp_result r = solve(w, c, round % 4 == 0 ? gen() % 5000 : UINT64_MAX / 2);
    EXPECT_LE(r.bound, best) << "round " << round;
    // Solved, the bound is the LP's optimum rounded up (to a hair).
    if (r.solved) {
      EXPECT_GE(r.bound, static_cast<uint32_t>(ceil(r.value - 0.01))) << "round " << round;
    }
    std::vector<bp_kind> kinds = kinds_of(w);
    std::vector<double> cover(kinds.size(), 0);
    for (size_t p = 0; p < r.pattern.size(); p++) {
      bp_units load = 0;
      for (size_t k = 0; k < kinds.size(); k++) {
        load += kinds[k].weight * r.pattern[p][k];
        cover[k] += r.pattern[p][k] * r.amount[p];
      }
      EXPECT_LE(load, c) << "round " << round;
    }
    // A slot of a heavier kind may hold a lighter item: the heaviest k
    // kinds are covered together.
    double have = 0, need = 0;
    for (size_t k = 0; k < kinds.size(); k++) {
      have += cover[k];
      need += kinds[k].demand;
      EXPECT_GE(have + 1e-6, need) << "round " << round << " kind " << k;
    }
    if (HasFailure()) return;
  }
}

// Columns to begin with change the work, never the bound's soundness: the
// LP's own solution gives the same bound again, and columns cut from a
// larger set's solution, or bins over the capacity, never lift it above
// the optimum.
TEST(BinPackLp, WarmColumnsKeepTheBound) {
  std::mt19937_64 gen(37);
  static bp_limits none;
  for (int round = 0; round < 200; round++) {
    const uint32_t n = 2 + static_cast<uint32_t>(gen() % 10);
    const bp_units c = 10 + gen() % (round % 2 ? 30 : 1000);
    std::vector<bp_units> w(n);
    for (bp_units& x : w) x = 1 + gen() % c;
    const std::vector<bp_kind> kinds = kinds_of(w);
    const uint32_t best = brute_force_bins(w, c);
    budget_record budget{&none};
    bp_lp_result cold = bp_lp_solve(kinds, c, budget, {.max_work = UINT64_MAX / 2});
    bp_lp_result again =
        bp_lp_solve(kinds, c, budget, {.max_work = UINT64_MAX / 2}, &cold.pattern);
    EXPECT_LE(again.bound, best) << "round " << round;
    if (cold.solved && again.solved) {
      EXPECT_EQ(again.bound, cold.bound) << "round " << round;
    }
    std::vector<std::vector<uint32_t>> odd = cold.pattern;
    for (std::vector<uint32_t>& p : odd)
      for (uint32_t& k : p) k += static_cast<uint32_t>(gen() % 3);  // may overfill
    odd.push_back(std::vector<uint32_t>(kinds.size() + 1, 1));    // the wrong size: left out
    const uint64_t work = gen() % 2 ? UINT64_MAX / 2 : gen() % 5000;
    bp_lp_result warm = bp_lp_solve(kinds, c, budget, {.max_work = work}, &odd);
    EXPECT_LE(warm.bound, best) << "round " << round;
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace pako::place
