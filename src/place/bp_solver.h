// The state one bin-packing run shares among its parts: the items, the
// bounds, the reductions and the best plans, with the steps that need no
// more than that (the reductions, the constructive packings, the exact
// search of small sets, the LP bound and the full-bin search). The dives
// (bp_dive.h) and the neighbourhood search (bp_cns.h) work on it too.
#pragma once

#include <stdint.h>

#include <vector>

#include "place/bp_budget.h"
#include "place/bp_lp.h"
#include "place/bp_types.h"

namespace pako::place {

constexpr uint32_t LP_ITEMS = 10000;  // the pattern LP up to this many items

struct solver_record {
  bp_units c = 0;
  const bp_limits* limits = nullptr;
  budget_record budget;
  rng_record rng{1};

  // All placeable items of positive weight, heaviest first.
  std::vector<bp_units> w;
  std::vector<uint32_t> orig;  // position -> item index
  uint32_t bound = 0;

  // Reductions: fixed_bin[p] for the fixed positions (bins 0..fixed-1),
  // UINT32_MAX for the rest, which form the residual below.
  std::vector<uint32_t> fixed_bin;
  uint32_t fixed = 0;
  std::vector<bp_units> rw;     // residual weights, heaviest first
  std::vector<uint32_t> rpos;   // residual index -> position

  // The best plan: per position a bin; its count.
  std::vector<uint32_t> best_bin;
  uint32_t best = UINT32_MAX;
  bool have_best = false;
  // The best plan of the residual alone (the start plan may be better
  // overall but need not keep the fixed bins), where the local search starts.
  std::vector<uint32_t> rbest_bin;
  uint32_t rbest = UINT32_MAX;

  bool perfect_tried = false;
  // The residual LP's last solution, where each dive's LP starts.
  std::vector<std::vector<uint32_t>> lp_columns;

  bool done() const { return best <= bound || budget.over; }
  // A plan that meets the bound fills every bin of the residual.
  bool must_fill() const;

  // Takes a residual plan with `bins` bins when it beats the best.
  void offer(const std::vector<uint32_t>& rbin, uint32_t bins);

  void reduce();
  void best_fit_decreasing();
  void min_bin_slack();
  void exact();
  void lp_bound();
  std::vector<bp_kind> residual_kinds() const;
  void perfect(bool only_full);

  // The limits of a phase given `part` of the time left.
  bp_limits time_share(double part) const;
  // The step at which a phase given `part` of the steps left (when they
  // are limited) and at most `most` more ends.
  uint64_t step_share(double part, uint64_t most) const;
  // Runs `phase` on `part` of the time left: the budget's deadline is
  // nearer meanwhile.
  template <class phase_fn>
  void within(double part, phase_fn&& phase) {
    const bp_limits share = time_share(part);
    const bp_limits* whole = budget.limits;
    budget.limits = &share;
    phase();
    budget.limits = whole;
    budget.over = false;
    budget.next_clock = budget.steps;
    budget.spend(0);
  }
};

}  // namespace pako::place
