// Exact branch and bound for bin packing, for sets of a few dozen items.
#pragma once

#include <stdint.h>

#include <functional>
#include <vector>

#include "place/bp_budget.h"
#include "place/bp_types.h"

namespace pako::place {

// Called with each packing of fewer bins than the limit (per item its bin,
// the bins it takes); returns the new limit.
using bp_found_fn = std::function<uint32_t(const std::vector<uint32_t>& bin, uint32_t bins)>;

// Branch and bound over w (heaviest first): each item into an open bin
// (bins of equal load tried once) or a new one, cut when the open bins plus
// what cannot fit in their room reach `limit`. Each packing of fewer bins
// goes to found, which returns the new limit; the search ends when the
// limit falls to `least`, after max_nodes nodes or when the budget is
// spent. True when it ran to the end (then no packing below the last limit
// exists).
bool bp_exact_search(const std::vector<bp_units>& w, bp_units c, uint32_t limit, uint32_t least,
                     uint64_t max_nodes, budget_record& budget, const bp_found_fn& found);

}  // namespace pako::place
