// The pattern LP of bin packing (Gilmore and Gomory): one column per way
// to fill a bin, one row per distinct weight with its count, the fewest
// bins that cover every row. Solved by column generation over a small
// dense simplex, with a bounded knapsack pricing the columns. Its bound is
// taken only from a dual solution in whole numbers checked by an exact
// knapsack, so rounding in the simplex can cost strength, never soundness.
#pragma once

#include <stdint.h>

#include <vector>

#include "place/bp_types.h"
#include "place/bp_budget.h"

namespace pako::place {

// Items of one weight: a row of the LP.
struct bp_kind {
  bp_units weight;  // 0 < weight <= capacity
  uint32_t demand;  // > 0
};

struct bp_lp_result {
  uint32_t bound = 0;    // proven: no plan takes fewer bins (0: none found)
  bool solved = false;   // column generation ended at the LP's optimum (to
                         // within a thousandth of a bin, unless asked for
                         // the optimum itself)
  double value = 0;      // the last restricted LP's optimum
  // The last LP solution: its patterns (a count per kind) with their values.
  // A pattern's item of one kind may stand for an item of a lighter kind,
  // so the heaviest k kinds are covered together, not each alone.
  std::vector<std::vector<uint32_t>> pattern;
  std::vector<double> amount;
  // The dual solution in whole numbers with the best bound: a value per
  // item of each kind, and the most any bin holds at those values (0: none
  // checked). No plan of b bins exists unless b * most >= the total value.
  std::vector<uint64_t> price;
  uint64_t most = 0;
};

// When column generation stops.
struct bp_lp_goal {
  uint64_t max_work = 0;  // steps at most
  uint32_t enough = UINT32_MAX;  // a bound of this is enough (the best plan)
  bool optimum = false;   // go on to the LP's optimum, for its duals
};

// Beyond these sizes the LP is skipped: the knapsack's table of choices
// (a bit per part of a kind and unit of capacity, 16 MiB) and the kinds
// (the dense basis inverse and its refactoring take kinds^2 doubles each,
// 8 MiB).
constexpr uint64_t LP_TABLE_BITS = uint64_t{1} << 27;
constexpr uint32_t LP_KINDS = 1000;

// Solves the LP of `kinds` in bins of `capacity`, spending from `budget`
// and at most goal.max_work steps. Unless goal.optimum, stops early once
// the bound reaches goal.enough or cannot rise further. `warm`, when
// given, holds patterns to begin with (a count per kind, each within one
// bin), such as a related LP's solution: they save most of the pricing.
bp_lp_result bp_lp_solve(const std::vector<bp_kind>& kinds, bp_units capacity,
                         budget_record& budget, const bp_lp_goal& goal,
                         const std::vector<std::vector<uint32_t>>* warm = nullptr);

// The bound of one dual solution in whole numbers: the value per item of
// each kind (price[k] >= 0), divided by the most a bin can hold in value,
// rounded up. Exact; 0 when no bin holds any value or the table is too big.
uint32_t bp_dual_bound(const std::vector<bp_kind>& kinds, bp_units capacity,
                       const std::vector<uint64_t>& price);

}  // namespace pako::place
