#include "place/bp_dive.h"

#include <math.h>

#include <algorithm>

#include "place/bp_exact.h"
#include "place/bp_lp.h"

namespace pako::place {
namespace {

// Fix the bins the LP's solution uses whole (or, when none is, one bin of
// the pattern it uses the largest part of), solve the LP of what is left
// from the same columns, and go on until nothing is left; a residual of a
// few dozen items is finished by the exact search. A choice after which the
// bins taken and the rest's bound exceed the bins wanted is undone and the
// next best tried, with at most `discrepancies` such second choices on the
// way down (limited discrepancy search). Where the LP's bound is the
// optimum, as on most hard sets, some path keeps that sum at the bound
// throughout.
constexpr uint32_t DIVE_EXACT_ITEMS = 30;     // a dive's rest finished exactly
constexpr uint64_t DIVE_EXACT_NODES = 50000;  // within this many nodes
constexpr uint32_t CHOICES = 2;               // of bins used in part, at most

struct dive_record {
  // A bin's content: (kind, count) for the kinds it holds.
  using content = std::vector<std::pair<uint32_t, uint32_t>>;

  solver_record& s;
  std::vector<bp_kind> kinds;  // the residual's, heaviest first
  std::vector<uint32_t> left;  // per kind: items not in a taken bin
  std::vector<std::vector<uint32_t>> taken;  // bins, the kind of each item
  // The last LP's columns (a count per kind), where the next LP starts:
  // the only columns kept, so memory stays that of one LP.
  std::vector<std::vector<uint32_t>> warm;
  uint32_t limit = 0;          // bins wanted, at most
  uint64_t stop = 0;
  bool noise = false;          // order near-equal choices at random
  bool cut = false;            // out of budget: unwind

  dive_record(solver_record& solver, uint32_t wanted, uint64_t stop_at, bool shuffle)
      : s(solver), kinds(solver.residual_kinds()), warm(solver.lp_columns), limit(wanted),
        stop(stop_at), noise(shuffle) {
    for (const bp_kind& k : kinds) left.push_back(k.demand);
  }

  bool out_of_budget() {
    cut = cut || s.budget.over || s.budget.steps >= stop;
    return cut;
  }

  // The kinds with items left (in `at`, each one's kind) and their count.
  struct rest_record {
    std::vector<bp_kind> kinds;
    std::vector<uint32_t> at;
    uint32_t items = 0;
  };
  rest_record rest_of() const;
  std::vector<std::vector<uint32_t>> warm_start(const rest_record& rest);

  void take(const content& bin, uint32_t copies);
  void untake(size_t mark);
  void offer_taken();

  enum class finish { FOUND, NONE, UNKNOWN };
  finish finish_exact(uint32_t items);
  enum class level { FOUND, DEAD, DOWN };
  level descend(std::vector<content>* other);
  level choose(const rest_record& rest, const bp_lp_result& lp, std::vector<content>* other);
  bool search(uint32_t discrepancies);
};

// `copies` bins of `bin`, as far as items are left. The LP may count a
// lighter item in a heavier one's place: a place of a kind with none
// left goes to the next lighter kinds, which fit in it.
void dive_record::take(const content& bin, uint32_t copies) {
  for (; copies > 0; copies--) {
    std::vector<uint32_t> items;
    uint32_t carry = 0;
    size_t e = 0;
    for (uint32_t k = bin.empty() ? 0 : bin[0].first; k < kinds.size(); k++) {
      if (e < bin.size() && bin[e].first == k) carry += bin[e++].second;
      if (carry == 0 && e == bin.size()) break;
      uint32_t n = std::min(carry, left[k]);
      items.insert(items.end(), n, k);
      left[k] -= n;
      carry -= n;
    }
    if (!items.empty()) taken.push_back(std::move(items));
  }
}

void dive_record::untake(size_t mark) {
  for (; taken.size() > mark; taken.pop_back())
    for (uint32_t k : taken.back()) left[k]++;
}

void dive_record::offer_taken() {
  std::vector<uint32_t> rbin(s.rw.size()), first(kinds.size(), 0);
  for (uint32_t k = 1; k < kinds.size(); k++) first[k] = first[k - 1] + kinds[k - 1].demand;
  for (uint32_t b = 0; b < taken.size(); b++)
    for (uint32_t k : taken[b]) rbin[first[k]++] = b;
  s.offer(rbin, static_cast<uint32_t>(taken.size()));
}

// The items left into at most limit - taken bins by the exact search:
// found, none (the search ran to its end), or not known.
dive_record::finish dive_record::finish_exact(uint32_t items) {
  if (taken.size() >= limit) return finish::NONE;
  std::vector<bp_units> w;
  std::vector<uint32_t> kind;
  for (uint32_t k = 0; k < kinds.size(); k++) {
    w.insert(w.end(), left[k], kinds[k].weight);
    kind.insert(kind.end(), left[k], k);
  }
  const uint32_t room = limit - static_cast<uint32_t>(taken.size());
  std::vector<uint32_t> found_bin;
  uint32_t found = 0;
  const bool ended = bp_exact_search(w, s.c, room + 1, room, DIVE_EXACT_NODES, s.budget,
                                     [&](const std::vector<uint32_t>& bin, uint32_t count) {
                                       found_bin = bin;
                                       found = count;
                                       return count;
                                     });
  if (!found) return ended ? finish::NONE : finish::UNKNOWN;
  const size_t base = taken.size();
  taken.resize(base + found);
  for (uint32_t i = 0; i < items; i++) taken[base + found_bin[i]].push_back(kind[i]);
  std::fill(left.begin(), left.end(), 0);
  offer_taken();
  return finish::FOUND;
}

dive_record::rest_record dive_record::rest_of() const {
  rest_record rest;
  for (uint32_t k = 0; k < kinds.size(); k++)
    if (left[k]) {
      rest.kinds.push_back({kinds[k].weight, left[k]});
      rest.at.push_back(k);
      rest.items += left[k];
    }
  return rest;
}

// The columns at hand, cut to what is left, start the rest's LP.
std::vector<std::vector<uint32_t>> dive_record::warm_start(const rest_record& rest) {
  std::vector<std::vector<uint32_t>> start;
  const size_t m = rest.kinds.size();
  for (const std::vector<uint32_t>& p : warm) {
    std::vector<uint32_t> q(m);
    bool any = false;
    for (uint32_t r = 0; r < m; r++)
      any |= (q[r] = std::min(p[rest.at[r]], left[rest.at[r]])) > 0;
    if (any) start.push_back(std::move(q));
  }
  s.budget.spend(warm.size() * m / 4 + kinds.size() + 1);
  return start;
}

// One level down: the rest finished, or its LP solved and the first choice
// taken, with the others to try left in `other`. Every table of the LP is
// gone on return, so a dive's depth costs no more than its choices.
dive_record::level dive_record::descend(std::vector<content>* other) {
  const rest_record rest = rest_of();
  if (rest.kinds.empty()) {
    offer_taken();
    return level::FOUND;
  }
  if (rest.items <= DIVE_EXACT_ITEMS) {
    switch (finish_exact(rest.items)) {
      case finish::FOUND: return level::FOUND;
      case finish::NONE: return level::DEAD;
      case finish::UNKNOWN: break;
    }
  }
  if (out_of_budget()) return level::DEAD;
  std::vector<std::vector<uint32_t>> start = warm_start(rest);
  const uint32_t room = limit - static_cast<uint32_t>(taken.size());
  bp_lp_result lp =
      bp_lp_solve(rest.kinds, s.c, s.budget,
                  {.max_work = stop - s.budget.steps, .enough = room + 1}, &start);
  if (out_of_budget() || lp.pattern.empty() || std::max(lp.bound, 1u) > room) return level::DEAD;
  return choose(rest, lp, other);
}

// The solution's bins; the choices: first all those it uses whole, then
// one more bin of one it uses in part, the largest part first. Each
// choice past the first is a discrepancy. The solution's columns start the
// next level's LP.
dive_record::level dive_record::choose(const rest_record& rest, const bp_lp_result& lp,
                                       std::vector<content>* other) {
  const size_t np = lp.pattern.size();
  std::vector<content> bins(np);
  std::vector<uint32_t> whole(np);
  std::vector<double> part(np);
  std::vector<uint32_t> order;
  warm.assign(np, std::vector<uint32_t>(kinds.size(), 0));
  for (size_t p = 0; p < np; p++) {
    for (uint32_t r = 0; r < rest.kinds.size(); r++) {
      if (!lp.pattern[p][r]) continue;
      warm[p][rest.at[r]] = lp.pattern[p][r];
      bins[p].push_back({rest.at[r], lp.pattern[p][r]});
    }
    whole[p] = static_cast<uint32_t>(floor(lp.amount[p] + 1e-6));
    part[p] = lp.amount[p] - whole[p];
    if (part[p] <= 1e-6) continue;
    if (noise) part[p] += 0.2 * static_cast<double>(s.rng.next() >> 11) * 0x1.0p-53;
    order.push_back(static_cast<uint32_t>(p));
  }
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return part[a] > part[b]; });
  if (order.size() > CHOICES) order.resize(CHOICES);
  const bool any_whole = std::any_of(whole.begin(), whole.end(), [](uint32_t k) { return k > 0; });
  if (!any_whole && order.empty()) return level::DEAD;
  if (any_whole) {
    for (size_t p = 0; p < np; p++) take(bins[p], whole[p]);
  } else {
    take(bins[order[0]], 1);
    order.erase(order.begin());
  }
  for (uint32_t p : order) other->push_back(std::move(bins[p]));
  return level::DOWN;
}

bool dive_record::search(uint32_t discrepancies) {
  const size_t mark = taken.size();
  std::vector<content> other;  // the choices still to try at this level
  switch (descend(&other)) {
    case level::FOUND: return true;
    case level::DEAD: return false;
    case level::DOWN: break;
  }
  if (search(discrepancies)) return true;
  for (const content& bin : other) {
    untake(mark);
    if (cut || discrepancies == 0) return false;
    take(bin, 1);
    if (search(discrepancies - 1)) return true;
  }
  untake(mark);
  return false;
}

}  // namespace

bool bp_dive(solver_record& s, uint32_t wanted, uint64_t stop, bool shuffle,
             uint32_t discrepancies) {
  dive_record dive(s, wanted, stop, shuffle);
  return dive.search(discrepancies);
}

}  // namespace pako::place
