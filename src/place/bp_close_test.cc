#include "place/bp_close.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "place/bp_test_oracle.h"

namespace pako::place {
namespace {

std::vector<bp_kind> kinds_of(const std::vector<bp_units>& w) {
  std::map<bp_units, uint32_t, std::greater<bp_units>> count;
  for (bp_units x : w) count[x]++;
  std::vector<bp_kind> kinds;
  for (auto [weight, demand] : count) kinds.push_back({weight, demand});
  return kinds;
}

// The most a bin holds at `price`, by trying every content.
uint64_t most_by_hand(const std::vector<bp_kind>& kinds, bp_units c,
                      const std::vector<uint64_t>& price) {
  uint64_t best = 0;
  auto rec = [&](auto&& self, size_t k, bp_units room, uint64_t value) -> void {
    best = std::max(best, value);
    if (k == kinds.size()) return;
    for (uint32_t n = 0; n <= kinds[k].demand && n * kinds[k].weight <= room; n++)
      self(self, k + 1, room - n * kinds[k].weight, value + n * price[k]);
  };
  rec(rec, 0, c, 0);
  return best;
}

// A cover is a plan: every item in a bin, no bin over the capacity.
void expect_plan(const std::vector<bp_kind>& kinds, bp_units c, const bp_cover_result& r,
                 uint32_t most_bins) {
  EXPECT_LE(r.bins.size(), most_bins);
  std::vector<uint32_t> covered(kinds.size(), 0);
  for (const std::vector<uint32_t>& bin : r.bins) {
    ASSERT_EQ(bin.size(), kinds.size());
    bp_units load = 0;
    for (size_t k = 0; k < kinds.size(); k++) {
      load += bin[k] * kinds[k].weight;
      covered[k] += bin[k];
    }
    EXPECT_LE(load, c);
  }
  for (size_t k = 0; k < kinds.size(); k++) EXPECT_EQ(covered[k], kinds[k].demand) << k;
}

// Small sets against the brute-force optimum B, with the LP's duals and
// with prices drawn at random (any prices are sound, only weaker), and
// with each LP at the nodes or none: a cover of B bins turns up and is a
// plan, and one of B - 1 bins is refused, never found.
TEST(BinPackClose, MatchesBruteForceOnSmallSets) {
  std::mt19937_64 gen(43);
  static bp_limits none;
  for (int round = 0; round < 240; round++) {
    const uint32_t n = 2 + static_cast<uint32_t>(gen() % 11);
    const bp_units c = 10 + gen() % 50;
    std::vector<bp_units> w(n);
    for (bp_units& x : w) x = 1 + gen() % c;
    if (round % 3 == 0)
      for (bp_units& x : w) x = c / 3 + gen() % 3;
    const std::vector<bp_kind> kinds = kinds_of(w);
    const uint32_t best = brute_force_bins(w, c);
    std::vector<uint64_t> price;
    if (round % 2 == 0) {
      budget_record budget{&none};
      price = bp_lp_solve(kinds, c, budget, {.max_work = UINT64_MAX / 2, .optimum = true}).price;
    }
    if (price.empty())
      for (size_t k = 0; k < kinds.size(); k++) price.push_back(gen() % (1 << 20));
    const uint64_t most = most_by_hand(kinds, c, price);
    if (most == 0) continue;
    for (bp_pool_solver solver : {bp_pool_solver::BEST, bp_pool_solver::OWN, bp_pool_solver::NONE}) {
      budget_record budget{&none};
      bp_cover_result r = bp_cover(kinds, c, best, price, most, budget, {.solver = solver});
      ASSERT_EQ(r.outcome, bp_cover_outcome::FOUND) << "round " << round;
      expect_plan(kinds, c, r, best);
      r = bp_cover(kinds, c, best - 1, price, most, budget, {.solver = solver});
      EXPECT_EQ(r.outcome, bp_cover_outcome::NONE) << "round " << round;
    }
    if (HasFailure()) return;
  }
}

// Cut anywhere by the step limit, the search says it does not know; it
// never claims a cover it has not found nor a proof it has not finished.
TEST(BinPackClose, AStepLimitLeavesItUnknown) {
  const std::vector<bp_units> w = hbpp14_weights();
  const std::vector<bp_kind> kinds = kinds_of(w);
  static bp_limits none;
  budget_record lp_budget{&none};
  const bp_lp_result lp =
      bp_lp_solve(kinds, 1000, lp_budget, {.max_work = UINT64_MAX / 2, .optimum = true});
  ASSERT_EQ(lp.bound, 61u);
  for (uint64_t steps : {1000u, 100000u, 3000000u}) {
    budget_record budget{&none};
    bp_cover_result r = bp_cover(kinds, 1000, 61, lp.price, lp.most, budget, {.stop = steps});
    EXPECT_EQ(r.outcome, bp_cover_outcome::UNKNOWN) << steps;
  }
  for (bp_pool_solver solver : {bp_pool_solver::BEST, bp_pool_solver::OWN}) {
    budget_record budget{&none};
    EXPECT_EQ(bp_cover(kinds, 1000, 61, lp.price, lp.most, budget, {.solver = solver}).outcome,
              bp_cover_outcome::NONE);
  }
}

}  // namespace
}  // namespace pako::place
