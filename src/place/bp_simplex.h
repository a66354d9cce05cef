// A small revised simplex with the basis inverse kept dense: min c x with
// A x = b, x >= 0, from a basis that is feasible at once. Made for the LPs
// of the bin-packing search (a few hundred rows, columns added as they are
// found); rows that are inequalities get a column of their own.
#pragma once

#include <stdint.h>

#include <vector>

#include "place/bp_budget.h"

namespace pako::place {

struct bp_simplex {
  struct entry {
    uint32_t row;
    double value;
  };
  struct column_record {
    double cost;
    std::vector<entry> entries;
    bool pattern;  // a bin's content (cost 1), not a surplus, exchange or artificial
  };
  uint32_t m = 0;
  std::vector<double> demand;                  // b
  std::vector<column_record> columns;
  std::vector<uint32_t> basis;                 // per row: its column
  std::vector<uint8_t> in_basis;               // per column
  std::vector<double> inv;                     // m x m, row-major
  std::vector<double> x;                       // basic values
  std::vector<double> dual;
  uint32_t pivots = 0;

  uint32_t add(double cost, std::vector<entry> entries, bool pattern);
  // `start` (a column per row) as the basis, which must be feasible for
  // the demands. False when it is singular.
  bool start(std::vector<uint32_t> start_basis);
  // A fresh inverse of the basis by Gauss-Jordan with partial pivoting, and
  // the basic values from it. False when the basis is singular or the
  // budget (when given) ran out on the way: the inverse is then unusable.
  bool refactor(budget_record* budget);
  double objective() const;
  // The duals: the basic costs times the inverse.
  void price();
  double reduced_cost(uint32_t j) const;
  // The column j into the basis. False when it is unbounded (cannot be in
  // the LPs here, but a drifting inverse may say so).
  bool enter(uint32_t j, budget_record& budget);
  // Pivots in the column of the most negative reduced cost (below -eps)
  // until there is none: true then, false when the budget or `stop` ended
  // it first or a pivot failed.
  bool run(double eps, budget_record& budget, uint64_t stop);
};

}  // namespace pako::place
