#include "place/bp_round.h"

#include <math.h>

#include <algorithm>
#include <map>


namespace pako::place {
namespace {

constexpr size_t WARM_PATTERNS = 4096;  // the plan's commonest bin contents, at most

// The distinct contents of the best residual plan's bins, the commonest
// first, a count per kind each: the LP starts from columns that already
// make a plan, and needs far fewer pivots and prices than from nothing.
std::vector<std::vector<uint32_t>> plan_patterns(const solver_record& s,
                                                 const std::vector<uint32_t>& kind_at,
                                                 uint32_t kinds) {
  std::vector<std::vector<uint32_t>> of_bin(s.rbest);
  for (uint32_t i = 0; i < s.rw.size(); i++) of_bin[s.rbest_bin[i]].push_back(kind_at[i]);
  std::map<std::vector<uint32_t>, uint32_t> seen;
  for (std::vector<uint32_t>& b : of_bin) seen[std::move(b)]++;
  std::vector<std::pair<uint32_t, const std::vector<uint32_t>*>> by_use;
  for (const auto& [content, n] : seen) by_use.push_back({n, &content});
  std::stable_sort(by_use.begin(), by_use.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  if (by_use.size() > WARM_PATTERNS) by_use.resize(WARM_PATTERNS);
  std::vector<std::vector<uint32_t>> warm;
  for (const auto& [n, content] : by_use) {
    std::vector<uint32_t> count(kinds, 0);
    for (uint32_t k : *content) count[k]++;
    warm.push_back(std::move(count));
  }
  return warm;
}

}  // namespace

void bp_round(solver_record& s, uint64_t lp_work, double lp_share, double rest_share,
              bp_pack_fn pack) {
  if (s.rw.empty() || s.rbest == UINT32_MAX || s.done()) return;
  const std::vector<bp_kind> kinds = s.residual_kinds();
  if (kinds.size() > LP_KINDS) return;
  const uint32_t m = static_cast<uint32_t>(kinds.size());
  std::vector<uint32_t> first(m, 0), kind_at;  // kind -> its first residual position
  for (uint32_t k = 0; k < m; k++) {
    if (k) first[k] = first[k - 1] + kinds[k - 1].demand;
    kind_at.insert(kind_at.end(), kinds[k].demand, k);
  }
  const std::vector<std::vector<uint32_t>> warm = plan_patterns(s, kind_at, m);
  s.budget.spend(s.rw.size() + warm.size() * m / 4);
  // Where the LP is cut short, its last solution is rounded all the same.
  bp_lp_result lp;
  s.within(lp_share, [&] {
    lp = bp_lp_solve(kinds, s.c, s.budget, {.max_work = lp_work, .enough = s.rbest}, &warm);
  });
  s.bound = std::max(s.bound, s.fixed + lp.bound);
  if (s.done()) return;

  // The whole bins of each share. A pattern may count a lighter item in a
  // heavier one's place: a place of a kind with none left goes to the
  // next lighter kinds, which fit in it.
  std::vector<uint32_t> left;
  for (const bp_kind& k : kinds) left.push_back(k.demand);
  std::vector<std::vector<uint32_t>> taken;
  for (size_t p = 0; p < lp.pattern.size(); p++) {
    for (double copies = floor(lp.amount[p] + 1e-9); copies >= 1; copies--) {
      std::vector<uint32_t> items;
      uint32_t carry = 0;
      for (uint32_t k = 0; k < m; k++) {
        carry += lp.pattern[p][k];
        const uint32_t n = std::min(carry, left[k]);
        items.insert(items.end(), n, k);
        left[k] -= n;
        carry -= n;
      }
      if (items.empty()) break;
      taken.push_back(std::move(items));
    }
  }
  std::vector<bp_units> rest;
  std::vector<uint32_t> rest_kind;
  for (uint32_t k = 0; k < m; k++) {
    rest.insert(rest.end(), left[k], kinds[k].weight);
    rest_kind.insert(rest_kind.end(), left[k], k);
  }
  s.budget.spend(s.rw.size() + lp.pattern.size() * m);
  if (rest.size() > LP_ITEMS || s.done()) return;

  // What is left, by a search of its own within its share of the budget.
  std::vector<uint32_t> packed;
  uint32_t packed_bins = 0;
  if (!rest.empty()) {
    bp_limits share = s.time_share(rest_share);
    share.report = nullptr;
    share.max_steps = 0;
    const uint64_t stop = s.step_share(rest_share, UINT64_MAX);
    if (stop != UINT64_MAX) share.max_steps = stop - s.budget.steps;
    uint64_t steps = 0;
    packed_bins = pack(rest, s.c, share, &packed, &steps);
    s.budget.spend(steps);
  }
  std::vector<uint32_t> rbin(s.rw.size());
  for (uint32_t b = 0; b < taken.size(); b++)
    for (uint32_t k : taken[b]) rbin[first[k]++] = b;
  const uint32_t base = static_cast<uint32_t>(taken.size());
  for (uint32_t i = 0; i < rest.size(); i++) rbin[first[rest_kind[i]]++] = base + packed[i];
  s.offer(rbin, base + packed_bins);
}

}  // namespace pako::place
