// Full bins only: where the weights fill the bound's bins exactly, every
// bin of a plan at the bound is full, and what the weights allow at all
// decides much of it. When every subset of the other items that completes
// an item a to a full bin holds an item of weight b, then a and some b share
// a bin in every such plan: they are glued into one item, which changes no
// plan's existence; an item that fills a bin is a bin, and an item with no
// completion at all proves that no such plan exists. Glued, the sets built
// to defeat heuristics (where each large item has few partners of its
// parity, level by level of the powers of 2) shrink to a core whose
// pattern LP is far tighter, and bp_cover closes it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "place/bp_budget.h"
#include "place/bp_close.h"
#include "place/bp_solver.h"
#include "place/bp_types.h"

namespace pako::place {

struct bp_glued {
  bool none = false;          // proved: no packing into full bins at all
  bool cut = false;           // the steps ran out: what is glued so far
  std::vector<bp_units> w;    // the glued items, heaviest first
  std::vector<std::vector<uint32_t>> group;  // per glued item: the items of `w` it holds
  std::vector<std::vector<uint32_t>> full;   // groups that fill a bin alone
};

// Exactly: whether some subset of `w` (passing over the items whose `skip`
// is set) sums to `target`. A bit per sum, so about n * target / 64 steps.
bool bp_reachable(const std::vector<bp_units>& w, const std::vector<uint8_t>& skip,
                  bp_units target);

// Glues `w` (each item above 0; one above `capacity` proves none) for
// packings into bins that are all full, until nothing more glues or the step `stop`. Every zero of the
// subset counts that a conclusion rests on is checked exactly.
bp_glued bp_glue(const std::vector<bp_units>& w, bp_units capacity, budget_record& budget,
                 uint64_t stop);

struct bp_full_result {
  bp_cover_outcome outcome = bp_cover_outcome::UNKNOWN;
  std::vector<uint32_t> bin;  // FOUND: per item its bin, below `bins`
  uint32_t bins = 0;
};

struct bp_full_limits {
  uint64_t stop = UINT64_MAX;    // the step at which to give up
  size_t most_columns = 200000;  // bins within the gap of the glued set's LP, at most
  uint64_t seed = 1;
  uint64_t search_work = 300000000;  // the search over full bins of the glued set, at most
  double glued_most = 0.75;      // glued items per item, at most, for the rest to be tried
};

// Packs `w`, whose weights sum to `bins` * `capacity`, into `bins` full
// bins (FOUND), or proves that nothing does (NONE): the items glued, then,
// where that leaves at most `glued_most` glued items per item (glued a
// little, a set is little easier than before: its LP leaves as many bins
// in the gap, and the search over full bins does as well on the items
// themselves), a search over full bins of the glued ones and the exact
// cover of them by the bins within the gap of their LP (bp_cover). UNKNOWN
// when none of it decides within the limits.
bp_full_result bp_full_cover(const std::vector<bp_units>& w, bp_units capacity, uint32_t bins,
                             budget_record& budget, const bp_full_limits& limits);

// Where every bin of a plan at the bound must be full and the best plan
// is above it: a brief search over full bins, then bp_full_cover of the
// residual, until the step `stop`. A cover is offered to `s` as a plan at
// the bound; a proof that none exists raises s.bound by one.
void bp_close_full(solver_record& s, uint64_t stop, size_t most_columns);

}  // namespace pako::place
