#include "place/binpack.h"

#include <algorithm>
#include <optional>

#include "place/bp_close.h"
#include "place/bp_cns.h"
#include "place/bp_dive.h"
#include "place/bp_glue.h"
#include "place/bp_round.h"
#include "place/bp_solver.h"

namespace pako::place {
namespace {

constexpr uint64_t FIRST_SEARCH = 5000000;    // local search steps before the LP
constexpr uint64_t FULL_LEAD = 200000000;     // and more where every bin must be full,
constexpr double FULL_LEAD_SHARE = 1.0 / 8;   // but no more than this share of what is left
constexpr uint64_t DIVE_WORK = 400000000;     // steps of a dive, at most
constexpr uint64_t ROUND_SEARCH = 100000000;  // local search steps between dives
constexpr uint64_t CLOSE_WORK = 1000000000;   // steps to close the gap, at most,
constexpr size_t CLOSE_COLUMNS = 200000;      // with this many bins within it, at first,
constexpr size_t LATER_COLUMNS = 500000;      // and after the first round,
constexpr double LATER_SHARE = 1.0 / 3;       // with this share of what is left
constexpr uint64_t FULL_CLOSE_WORK = 4000000000;  // the glue and its cover, at most,
constexpr double FULL_CLOSE_SHARE = 1.0 / 2;      // and this share of the time left
constexpr uint64_t ROUND_LP_WORK = 2000000000;  // the LP rounded on a large set, at most,
constexpr double ROUND_LP_SHARE = 1.0 / 2;      // and this share of the time left,
constexpr double ROUND_REST_SHARE = 1.0 / 2;    // then this share for what it leaves

// What the rounded LP leaves, by the whole search.
uint32_t pack_rest(const std::vector<bp_units>& w, bp_units capacity, const bp_limits& limits,
                   std::vector<uint32_t>* bin, uint64_t* steps) {
  bp_result r = bp_solve(w, capacity, limits);
  *bin = std::move(r.bin);
  *steps = r.steps;
  return r.bins;
}

// The placeable items of positive weight, heaviest first (ties in the
// order given), into s.w and s.orig. True when some item weighs 0.
bool take_items(const std::vector<bp_units>& weights, solver_record& s) {
  std::vector<uint32_t> order;
  bool zeros = false;
  for (uint32_t i = 0; i < weights.size(); i++) {
    if (weights[i] == 0) zeros = true;
    else if (weights[i] <= s.c) order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return weights[a] > weights[b] || (weights[a] == weights[b] && a < b);
  });
  for (uint32_t i : order) {
    s.w.push_back(weights[i]);
    s.orig.push_back(i);
  }
  return zeros;
}

// The caller's plan as the best so far.
void take_start(solver_record& s, const std::vector<uint32_t>& start, uint32_t start_bins,
                bool zeros) {
  const uint32_t m = static_cast<uint32_t>(s.w.size());
  s.best = std::max<uint32_t>(start_bins, zeros || m ? 1 : 0);
  s.best_bin.resize(m);
  for (uint32_t p = 0; p < m; p++) s.best_bin[p] = start[s.orig[p]];
  s.have_best = true;
}

// Rounds of a dive on the LP and a stretch of the local search, which goes
// on with its try unless the dive found a better plan; until neither can do
// anything. The first dive follows the LP alone; each later one orders
// near-equal choices at random (so no one trajectory decides) and may undo
// one choice on its way down.
void search_rounds(solver_record& s, std::optional<cns_record>& cns) {
  for (uint32_t k = 0; !s.done(); k++) {
    const uint64_t before = s.budget.steps;
    if (s.rw.size() <= LP_ITEMS && s.rbest != UINT32_MAX)
      bp_dive(s, s.rbest - 1, s.budget.steps + DIVE_WORK, k > 0, k == 0 ? 0 : 1);
    // Bins with a little room: after the first dive, which finds most
    // of those plans sooner, and with the LP's bound, which leaves less.
    if (k == 0 && !s.done()) s.perfect(false);
    if (!s.done()) bp_local_search(s, cns, ROUND_SEARCH);
    // The exact search again where more bins are left in the gap, once the
    // first round has tried the rest.
    if (k == 0 && !s.done() && !s.must_fill())
      s.within(LATER_SHARE,
               [&] { bp_close(s, s.step_share(LATER_SHARE, UINT64_MAX), LATER_COLUMNS); });
    if (s.budget.steps == before) break;
  }
}

// The reductions, the first plans and the exact search of small sets; a
// short local search (most sets end there, at L2), the full-bin search
// where every bin must be full, the LP bound, then the rounds.
void search(solver_record& s) {
  s.reduce();
  s.bound = std::max(s.bound, s.fixed + bp_bound_l2_sorted(s.rw, s.c));
  if (!s.done()) s.best_fit_decreasing();
  if (!s.done()) s.min_bin_slack();
  if (!s.done()) s.exact();
  std::optional<cns_record> cns;
  if (!s.done()) bp_local_search(s, cns, FIRST_SEARCH);
  // Where every bin must be full and no item is above half a bin (as in
  // the triplet sets) the local search goes on a while before the full-bin
  // search: it finds those plans in a fraction of the time. Where each bin
  // has a large item (as in the AI sets) the full-bin search does better.
  if (!s.done() && s.must_fill() && !s.rw.empty() && 2 * s.rw[0] <= s.c) {
    s.within(FULL_LEAD_SHARE, [&] {
      bp_local_search(s, cns, s.step_share(FULL_LEAD_SHARE, FULL_LEAD) - s.budget.steps);
    });
  }
  // Where every bin must be full: the items glued, and an exact cover of
  // what is left (or a proof that no plan at the bound exists).
  if (!s.done())
    s.within(FULL_CLOSE_SHARE, [&] {
      bp_close_full(s, s.step_share(FULL_CLOSE_SHARE, FULL_CLOSE_WORK), CLOSE_COLUMNS);
    });
  if (!s.done()) s.perfect(true);
  if (!s.done()) s.lp_bound();
  // Past the LP's other uses, where many items share few weights.
  if (!s.done() && s.rw.size() > LP_ITEMS)
    bp_round(s, ROUND_LP_WORK, ROUND_LP_SHARE, ROUND_REST_SHARE, pack_rest);
  // The exact search one bin below the plan, where few bins are left in
  // the LP's gap (not where every bin must be full: there every full bin
  // is in it).
  if (!s.done() && !s.must_fill()) bp_close(s, s.budget.steps + CLOSE_WORK, CLOSE_COLUMNS);
  search_rounds(s, cns);
}

// The best plan per item; items of weight 0 in bin 0.
bp_result result_of(solver_record& s, const std::vector<bp_units>& weights, bool zeros) {
  bp_result result;
  const uint32_t n = static_cast<uint32_t>(weights.size());
  const uint32_t m = static_cast<uint32_t>(s.w.size());
  result.bin.assign(n, BP_UNPLACED);
  if (!s.have_best) {
    // The budget ended before any plan: one bin per item is always a plan.
    s.best_bin.resize(m);
    for (uint32_t p = 0; p < m; p++) s.best_bin[p] = p;
    s.best = m;
  }
  for (uint32_t p = 0; p < m; p++) result.bin[s.orig[p]] = s.best_bin[p];
  result.bins = m ? s.best : 0;
  if (zeros) {
    for (uint32_t i = 0; i < n; i++)
      if (weights[i] == 0) result.bin[i] = 0;
    result.bins = std::max<uint32_t>(result.bins, 1);
  }
  result.bound = s.bound;
  result.steps = s.budget.steps;
  result.proven = result.bins <= s.bound;
  return result;
}

}  // namespace

bp_result bp_solve(const std::vector<bp_units>& weights, bp_units capacity,
                   const bp_limits& limits, const std::vector<uint32_t>* start,
                   uint32_t start_bins) {
  solver_record s;
  s.c = capacity;
  s.limits = &limits;
  s.budget.limits = &limits;
  s.rng.s = limits.seed * 0x9e3779b97f4a7c15ull + 0x632be59bd9b4e019ull;
  if (s.rng.s == 0) s.rng.s = 1;

  const bool zeros = take_items(weights, s);
  s.bound = bp_bound_l2_sorted(s.w, capacity);
  if (zeros && s.bound == 0) s.bound = 1;
  if (start) take_start(s, *start, start_bins, zeros);
  if (!s.w.empty() && !s.done()) search(s);
  return result_of(s, weights, zeros);
}

}  // namespace pako::place
