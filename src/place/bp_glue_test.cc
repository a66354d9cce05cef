#include "place/bp_glue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "place/binpack.h"
#include "place/bp_test_oracle.h"

namespace pako::place {
namespace {

// `bins` bins of capacity c cut into 2 to 4 pieces each, the pieces
// shuffled; with `merge`, two pieces of different bins then made one (the
// sum stays, a packing of full bins may or may not).
std::vector<bp_units> cut_bins(std::mt19937& gen, uint32_t bins, bp_units c, bool merge) {
  std::vector<bp_units> w;
  std::vector<uint32_t> bin_of;
  for (uint32_t b = 0; b < bins; b++) {
    const uint32_t k = std::uniform_int_distribution<uint32_t>(2, 4)(gen);
    std::vector<bp_units> cut = {0, c};
    while (cut.size() < k + 1) {
      const bp_units at = std::uniform_int_distribution<bp_units>(1, c - 1)(gen);
      if (std::find(cut.begin(), cut.end(), at) == cut.end()) cut.push_back(at);
    }
    std::sort(cut.begin(), cut.end());
    for (size_t i = 1; i < cut.size(); i++) {
      w.push_back(cut[i] - cut[i - 1]);
      bin_of.push_back(b);
    }
  }
  if (merge) {
    size_t a = gen() % w.size(), b = gen() % w.size();
    while (bin_of[b] == bin_of[a]) b = gen() % w.size();
    w[a] += w[b];
    w.erase(w.begin() + static_cast<long>(b));
  }
  std::shuffle(w.begin(), w.end(), gen);
  return w;
}

// Against the brute force, on small sets whose weights fill their bins
// exactly: a proof that no packing of full bins exists holds, and the
// glued items pack into full bins exactly when the items do; every item
// is in one glued item or one full group, and the weights add up. Both
// the glue and the proof must turn up in the sample.
TEST(BinPackGlue, MatchesBruteForceOnSmallSets) {
  std::mt19937 gen(71);
  static bp_limits none;
  uint32_t proofs = 0, glued = 0, cases = 0;
  for (int round = 0; round < 600; round++) {
    const uint32_t bins = std::uniform_int_distribution<uint32_t>(2, 5)(gen);
    const bp_units c = std::uniform_int_distribution<bp_units>(10, 40)(gen);
    std::vector<bp_units> w = cut_bins(gen, bins, c, round % 2 == 1);
    if (w.size() > 15 || *std::max_element(w.begin(), w.end()) > c) continue;
    cases++;
    const bool packs = brute_force_bins(w, c) == bins;
    budget_record budget{&none};
    const bp_glued g = bp_glue(w, c, budget, UINT64_MAX);
    ASSERT_FALSE(g.cut);
    if (g.none) {
      EXPECT_FALSE(packs) << "round " << round;
      proofs++;
      continue;
    }
    std::vector<uint32_t> seen(w.size(), 0);
    for (const std::vector<uint32_t>& group : g.full) {
      bp_units sum = 0;
      for (uint32_t i : group) {
        sum += w[i];
        seen[i]++;
      }
      EXPECT_EQ(sum, c);
    }
    ASSERT_EQ(g.w.size(), g.group.size());
    for (size_t k = 0; k < g.w.size(); k++) {
      bp_units sum = 0;
      for (uint32_t i : g.group[k]) {
        sum += w[i];
        seen[i]++;
      }
      EXPECT_EQ(sum, g.w[k]);
      if (k) {
        EXPECT_GE(g.w[k - 1], g.w[k]);
      }
    }
    for (uint32_t n : seen) ASSERT_EQ(n, 1u);
    glued += g.w.size() < w.size();
    const uint32_t left = bins - static_cast<uint32_t>(g.full.size());
    EXPECT_EQ(g.w.empty() ? left == 0 : brute_force_bins(g.w, c) == left, packs)
        << "round " << round;
  }
  EXPECT_GT(cases, 400u);
  EXPECT_GT(proofs, 10u);
  EXPECT_GT(glued, 50u);
}

// The whole of it against the brute force, with the search over full bins
// and without it (so that the LP and the cover decide): a packing found is
// one of full bins, and a proof that none exists holds; both turn up.
TEST(BinPackGlue, FullCoverMatchesBruteForce) {
  std::mt19937 gen(72);
  static bp_limits none;
  uint32_t found = 0, refuted = 0;
  for (int round = 0; round < 400; round++) {
    const uint32_t bins = std::uniform_int_distribution<uint32_t>(2, 5)(gen);
    const bp_units c = std::uniform_int_distribution<bp_units>(10, 60)(gen);
    std::vector<bp_units> w = cut_bins(gen, bins, c, round % 2 == 1);
    if (w.size() > 15 || *std::max_element(w.begin(), w.end()) > c) continue;
    const bool packs = brute_force_bins(w, c) == bins;
    budget_record budget{&none};
    // Every eighth with room for only a few bins in the gap: not known, then.
    const bool few = round % 8 == 0;
    const bp_full_result r = bp_full_cover(w, c, bins, budget,
                                           {.most_columns = few ? 4u : 100000u,
                                            .search_work = round % 4 < 2 ? 0u : 1000000u,
                                            .glued_most = 1});
    if (r.outcome == bp_cover_outcome::UNKNOWN) {
      EXPECT_TRUE(few) << "round " << round;
      continue;
    }
    EXPECT_EQ(r.outcome == bp_cover_outcome::FOUND, packs) << "round " << round;
    if (r.outcome != bp_cover_outcome::FOUND) {
      refuted++;
      continue;
    }
    found++;
    ASSERT_EQ(r.bins, bins);
    std::vector<bp_units> load(bins, 0);
    for (size_t i = 0; i < w.size(); i++) {
      ASSERT_LT(r.bin[i], bins);
      load[r.bin[i]] += w[i];
    }
    for (bp_units x : load) EXPECT_EQ(x, c);
  }
  EXPECT_GT(found, 100u);
  EXPECT_GT(refuted, 10u);
}

// Full bins of some 60 to 90 items, past the exact search of small sets:
// a set that packs into its bins (as the unmerged ones do) is never
// claimed to need one more, whatever the glue and its cover conclude; the
// merged ones get a plan at most one bin over.
TEST(BinPackGlue, SolveNeverProvesAFullSetAboveItsBins) {
  std::mt19937 gen(5);
  for (int round = 0; round < 40; round++) {
    const uint32_t bins = std::uniform_int_distribution<uint32_t>(20, 30)(gen);
    const bp_units c = std::uniform_int_distribution<bp_units>(200, 600)(gen);
    const bool merge = round % 2 == 1;
    std::vector<bp_units> w = cut_bins(gen, bins, c, merge);
    if (*std::max_element(w.begin(), w.end()) > c) continue;
    bp_limits limits;
    limits.seed = 3;
    limits.max_steps = 200000000;
    const bp_result r = bp_solve(w, c, limits);
    if (!merge) {
      EXPECT_LE(r.bound, bins) << "round " << round;
    }
    EXPECT_LE(r.bins, bins + 1) << "round " << round;
    EXPECT_LE(r.bound, r.bins) << "round " << round;
  }
}

}  // namespace
}  // namespace pako::place
