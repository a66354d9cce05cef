#include "place/bp_glue.h"

#include <algorithm>
#include <map>

#include "place/bp_close.h"
#include "place/bp_counts.h"
#include "place/bp_lp.h"
#include "place/bp_perfect.h"

namespace pako::place {
namespace {

constexpr uint64_t GLUE_LP_WORK = 2000000000;  // the LP of the glued set, at most
constexpr uint64_t FIRST_PERFECT_WORK = 30000000;  // the full-bin search before the glue

// Sums reachable, a bit each, in words.
using bits = std::vector<uint64_t>;

void add_to(bits& b, bp_units w, bp_units top) {
  const size_t words = w / 64, shift = w % 64, row = b.size();
  for (size_t x = row; x-- > words;) {
    uint64_t v = b[x - words] << shift;
    if (shift && x > words) v |= b[x - words - 1] >> (64 - shift);
    b[x] |= v;
  }
  if (top % 64 != 63) b.back() &= (uint64_t{1} << (top % 64 + 1)) - 1;
}

bool has(const bits& b, bp_units x) { return b[x / 64] >> (x % 64) & 1; }

// The items as they are glued so far: every item ever made (a glued item
// is a new one), those still alive by weight, and the subset counts of the
// alive ones, kept up to date glue by glue.
struct glue_record {
  glue_record(bp_units capacity, budget_record& b, uint64_t stop_at)
      : c(capacity), budget(b), stop(stop_at), counts(capacity + 1, 0) {
    counts[0] = 1;
  }
  bp_units c;
  budget_record& budget;
  uint64_t stop;
  std::vector<bp_units> w;
  std::vector<std::vector<uint32_t>> group;  // per item: the input items it holds
  std::map<bp_units, std::vector<uint32_t>, std::greater<bp_units>> alive;
  std::vector<uint64_t> counts;
  std::vector<std::vector<uint32_t>> full;
  size_t alive_count = 0;
  bool cut = false;

  bool spend(uint64_t k) {
    if (!budget.spend(k) || budget.steps >= stop) cut = true;
    return !cut;
  }
  void add(bp_units x, std::vector<uint32_t> items);
  void remove(uint32_t id);
  bool reachable(uint32_t without, bp_units also_without, bp_units target);
  std::vector<bp_units> one_completion(uint32_t a, bp_units target);
  int try_item(uint32_t a);
};

void glue_record::add(bp_units x, std::vector<uint32_t> items) {
  if (x == c) {
    full.push_back(std::move(items));
    return;
  }
  const uint32_t id = static_cast<uint32_t>(w.size());
  w.push_back(x);
  group.push_back(std::move(items));
  alive[x].push_back(id);
  alive_count++;
  count_with(counts.data(), x, c);
  spend(c + 1);
}

void glue_record::remove(uint32_t id) {
  std::vector<uint32_t>& ids = alive[w[id]];
  ids.erase(std::find(ids.begin(), ids.end(), id));
  if (ids.empty()) alive.erase(w[id]);
  alive_count--;
  count_without(counts.data(), w[id], c);
  spend(c + 1);
}

// Exactly: whether the alive items but `without` and every item of weight
// `also_without` (0: none) have a subset summing to `target`.
bool glue_record::reachable(uint32_t without, bp_units also_without, bp_units target) {
  std::vector<bp_units> x;
  for (const auto& [weight, ids] : alive)
    if (weight != also_without)
      x.insert(x.end(), ids.size() - (weight == w[without]), weight);
  spend(x.size() * (target / 64 + 1) + 1);
  return bp_reachable(x, std::vector<uint8_t>(x.size(), 0), target);
}

// The weights of one subset of the alive items but a that sums to
// `target` (empty when there is none), from a table of the sums the
// weights from each one on can reach.
std::vector<bp_units> glue_record::one_completion(uint32_t a, bp_units target) {
  std::vector<std::pair<bp_units, uint32_t>> kinds;  // lightest last
  for (const auto& [weight, ids] : alive) {
    const uint32_t n = static_cast<uint32_t>(ids.size()) - (weight == w[a]);
    if (n && weight <= target) kinds.push_back({weight, n});
  }
  const size_t m = kinds.size(), row = target / 64 + 1;
  std::vector<bits> reach(m + 1, bits(row, 0));
  reach[m][0] = 1;
  for (size_t k = m; k-- > 0;) {
    reach[k] = reach[k + 1];
    for (uint32_t n = 0; n < kinds[k].second; n++) add_to(reach[k], kinds[k].first, target);
    spend(row * (kinds[k].second + 1));
  }
  std::vector<bp_units> out;
  if (!has(reach[0], target)) return out;
  bp_units left = target;
  for (size_t k = 0; k < m && left > 0; k++) {
    const auto [x, count] = kinds[k];
    const uint32_t most = static_cast<uint32_t>(std::min<bp_units>(count, left / x));
    for (uint32_t n = most + 1; n-- > 0;) {
      if (!has(reach[k + 1], left - n * x)) continue;
      if (n) out.push_back(x);
      left -= n * x;
      break;
    }
  }
  return out;
}

// Item a: glued with an item of the weight every one of its completions
// holds (1), left as it is (0), or without any completion, so that no plan
// of full bins exists (-1).
int glue_record::try_item(uint32_t a) {
  const bp_units target = c - w[a];
  std::vector<uint64_t> g = counts;
  count_without(g.data(), w[a], c);
  spend(c + 1);
  if (g[target] == 0 && !reachable(a, 0, target)) return -1;
  if (target == 0) return 0;
  std::vector<bp_units> candidates = one_completion(a, target);
  if (candidates.empty()) return -1;
  for (bp_units y : candidates) {
    if (cut) return 0;
    std::vector<uint64_t> h = g;
    const size_t copies = alive[y].size() - (y == w[a]);
    for (size_t n = 0; n < copies; n++) count_without(h.data(), y, c);
    spend((copies + 1) * (c + 1));
    if (h[target] != 0 || reachable(a, y, target)) continue;
    uint32_t b = alive[y][0];
    if (b == a) b = alive[y][1];
    std::vector<uint32_t> both = group[a];
    both.insert(both.end(), group[b].begin(), group[b].end());
    remove(a);
    remove(b);
    add(w[a] + y, std::move(both));
    return 1;
  }
  return 0;
}

}  // namespace

bool bp_reachable(const std::vector<bp_units>& w, const std::vector<uint8_t>& skip,
                  bp_units target) {
  bits reach(target / 64 + 1, 0);
  reach[0] = 1;
  for (size_t i = 0; i < w.size(); i++)
    if (!skip[i] && w[i] <= target) add_to(reach, w[i], target);
  return has(reach, target);
}

bp_glued bp_glue(const std::vector<bp_units>& w, bp_units capacity, budget_record& budget,
                 uint64_t stop) {
  bp_glued out;
  for (bp_units x : w)
    if (x == 0 || x > capacity) {
      out.none = x > capacity;  // it fits no bin
      out.cut = x == 0;         // not for weightless items: nothing concluded
      return out;
    }
  glue_record r(capacity, budget, stop);
  for (uint32_t i = 0; i < w.size(); i++) r.add(w[i], {i});
  // Passes over the weights, heaviest first, each item glued on the spot
  // (the counts follow), until a pass glues nothing.
  for (bool glued = true; glued && !r.cut && r.alive_count > 0;) {
    glued = false;
    std::vector<bp_units> weights;
    for (const auto& [x, ids] : r.alive) weights.push_back(x);
    for (bp_units x : weights) {
      if (r.cut) break;
      auto it = r.alive.find(x);
      if (it == r.alive.end()) continue;
      const int step = r.try_item(it->second[0]);
      if (step < 0) {
        out.none = true;
        return out;
      }
      glued |= step > 0;
    }
  }
  out.cut = r.cut;
  out.full = std::move(r.full);
  for (const auto& [x, ids] : r.alive)
    for (uint32_t id : ids) {
      out.w.push_back(x);
      out.group.push_back(std::move(r.group[id]));
    }
  return out;
}

bp_full_result bp_full_cover(const std::vector<bp_units>& w, bp_units capacity, uint32_t bins,
                             budget_record& budget, const bp_full_limits& limits) {
  const uint64_t stop = limits.stop;
  bp_full_result out;
  const bp_glued g = bp_glue(w, capacity, budget, stop);
  if (g.none) {
    out.outcome = bp_cover_outcome::NONE;
    return out;
  }
  if (g.cut || budget.over || g.full.size() > bins) return out;
  if (static_cast<double>(g.w.size()) > static_cast<double>(w.size()) * limits.glued_most)
    return out;
  const uint32_t target = bins - static_cast<uint32_t>(g.full.size());
  std::vector<bp_kind> kinds;
  std::vector<uint32_t> next;  // per kind: its next glued item
  for (uint32_t i = 0; i < g.w.size(); i++) {
    if (!kinds.empty() && kinds.back().weight == g.w[i]) {
      kinds.back().demand++;
    } else {
      kinds.push_back({g.w[i], 1});
      next.push_back(i);
    }
  }
  // A plan of full bins of the glued items, where there are few ways to
  // make one: the search over full bins, briefly (it needs far fewer
  // steps on the glued items than on the items).
  std::vector<uint32_t> glued_bin;
  const uint32_t found =
      g.w.empty() || limits.search_work == 0
          ? 0
          : bp_perfect_search(g.w, capacity, target, budget,
                              std::min(stop, budget.steps + limits.search_work), limits.seed,
                              &glued_bin);
  bp_cover_result cover;
  if (found) {
    cover.bins.assign(found, std::vector<uint32_t>(kinds.size(), 0));
    for (uint32_t i = 0, k = 0; i < g.w.size(); i++) {
      while (kinds[k].weight != g.w[i]) k++;
      cover.bins[glued_bin[i]][k]++;
    }
  } else if (!kinds.empty()) {
    if (budget.over || budget.steps >= stop) return out;
    const uint64_t work = std::min(GLUE_LP_WORK, stop - budget.steps);
    const bp_lp_result lp =
        bp_lp_solve(kinds, capacity, budget, {.max_work = work, .optimum = true});
    if (lp.bound > target) {
      out.outcome = bp_cover_outcome::NONE;
      return out;
    }
    if (budget.over || budget.steps >= stop || lp.most == 0) return out;
    cover = bp_cover(kinds, capacity, target, lp.price, lp.most, budget,
                     {.stop = stop, .most_columns = limits.most_columns, .seed = limits.seed});
    if (cover.outcome != bp_cover_outcome::FOUND) {
      out.outcome = cover.outcome;
      return out;
    }
  }
  // A plan: the groups that fill a bin alone, then the cover's bins.
  out.outcome = bp_cover_outcome::FOUND;
  out.bin.assign(w.size(), 0);
  for (const std::vector<uint32_t>& group : g.full) {
    for (uint32_t i : group) out.bin[i] = out.bins;
    out.bins++;
  }
  for (const std::vector<uint32_t>& bin : cover.bins) {
    for (uint32_t k = 0; k < bin.size(); k++)
      for (uint32_t n = 0; n < bin[k]; n++)
        for (uint32_t i : g.group[next[k]++]) out.bin[i] = out.bins;
    out.bins++;
  }
  return out;
}

void bp_close_full(solver_record& s, uint64_t stop, size_t most_columns) {
  if (s.rw.empty() || s.done() || !s.must_fill() || s.rbest == UINT32_MAX) return;
  const uint32_t t = s.bound - s.fixed;  // residual bins, all full
  if (s.rbest <= t) return;
  // Most sets that have such a plan give it to the full-bin search at
  // once: a few steps of it first.
  std::vector<uint32_t> rbin;
  budget_record part{s.limits, s.budget.steps, s.budget.next_clock};
  const uint32_t used = bp_perfect_search(
      s.rw, s.c, t, part, std::min(stop, s.budget.steps + FIRST_PERFECT_WORK), s.limits->seed, &rbin);
  s.budget.spend(part.steps - s.budget.steps);
  if (used) return s.offer(rbin, used);
  if (s.done()) return;
  const bp_full_result r = bp_full_cover(
      s.rw, s.c, t, s.budget, {.stop = stop, .most_columns = most_columns, .seed = s.limits->seed});
  if (r.outcome == bp_cover_outcome::NONE) s.bound = std::max(s.bound, s.fixed + t + 1);
  if (r.outcome == bp_cover_outcome::FOUND) s.offer(r.bin, r.bins);
}

}  // namespace pako::place
