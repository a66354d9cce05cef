// Price and dive on the pattern LP: a search for a plan of a given number
// of bins that follows the LP's solution down, bin by bin.
#pragma once

#include <stdint.h>

#include "place/bp_solver.h"

namespace pako::place {

// Looks for a plan of the residual in at most `wanted` bins, offering what
// it finds to `s`, until the step `stop` or the end of the budget. With
// `shuffle`, near-equal choices are ordered at random from s.rng; at most
// `discrepancies` second choices on the way down. True when it found one.
bool bp_dive(solver_record& s, uint32_t wanted, uint64_t stop, bool shuffle,
             uint32_t discrepancies);

}  // namespace pako::place
