#include "place/bp_close.h"

#include <algorithm>
#include <unordered_set>

#include "place/bp_bound.h"
#include "place/bp_lp.h"
#include "place/bp_pool.h"

namespace pako::place {
namespace {

constexpr uint64_t CLOSE_LP_WORK = 2000000000;  // the LP to its optimum, at most
constexpr uint64_t TABLE_CELLS = uint64_t{1} << 22;  // the enumeration's bound table
constexpr size_t MOST_FAILED = size_t{1} << 19;      // residuals remembered as failed

// The bins of `kinds` worth at least `need` at `price`, into `out`. False
// when there are more than `most_columns` or the steps ran out first.
struct enumerate_record {
  const std::vector<bp_kind>& kinds;
  const std::vector<uint64_t>& price;
  bp_units c;
  uint64_t most, need;
  budget_record& budget;
  uint64_t stop;
  size_t most_columns;
  bp_columns* out;
  std::vector<uint64_t> ub{};  // ub[k * (c + 1) + x]: the most value of kinds k.. in room x
  std::vector<bp_units> weight{};
  std::vector<uint32_t> count{};  // of each kind in the bin being built
  std::vector<uint32_t> holds{};  // its kinds, in order
  bool cut = false;

  bool table();
  void add(bp_units load, uint64_t value);
  void search(uint32_t from, bp_units room, uint64_t value);
};

// The bound table by a bounded knapsack over the kinds from the lightest.
bool enumerate_record::table() {
  const size_t k_count = kinds.size(), row = static_cast<size_t>(c) + 1;
  if (static_cast<double>(k_count + 1) * static_cast<double>(row) > TABLE_CELLS) return false;
  ub.assign((k_count + 1) * row, 0);
  for (size_t k = k_count; k-- > 0;) {
    uint64_t* to = &ub[k * row];
    std::copy(to + row, to + 2 * row, to);
    uint64_t most_copies = std::min<uint64_t>(kinds[k].demand, c / kinds[k].weight);
    for (uint64_t step = 1; most_copies > 0; step *= 2) {
      const uint64_t take = std::min(step, most_copies);
      most_copies -= take;
      const bp_units w = kinds[k].weight * take;
      const uint64_t v = price[k] * take;
      for (bp_units x = c; x >= w; x--) {
        to[x] = std::max(to[x], to[x - w] + v);
        if (x == w) break;
      }
    }
    if (!budget.spend(row / 4 + 1) || budget.steps >= stop) return false;
  }
  for (const bp_kind& k : kinds) weight.push_back(k.weight);
  count.assign(k_count, 0);
  return true;
}

void enumerate_record::add(bp_units load, uint64_t value) {
  out->items.push_back(static_cast<uint32_t>(holds.size()));
  out->load.push_back(load);
  for (size_t i = 0; i < holds.size(); i++)
    if (i == 0 || holds[i] != holds[i - 1]) out->entry.push_back({holds[i], count[holds[i]]});
  out->first.push_back(static_cast<uint32_t>(out->entry.size()));
  out->rc.push_back(most - std::min(value, most));
}

// Every bin that adds kinds from `from` on (the heaviest first) to the one
// being built: a kind whose bound leaves the bin short of `need` ends the
// loop, as the bound only falls with the kinds left.
void enumerate_record::search(uint32_t from, bp_units room, uint64_t value) {
  if (cut) return;
  if (!holds.empty() && value >= need) {
    if (out->size() >= most_columns) {
      cut = true;
      return;
    }
    add(c - room, value);
  }
  if (!budget.spend(1) || budget.steps >= stop) {
    cut = true;
    return;
  }
  const size_t row = static_cast<size_t>(c) + 1;
  for (uint32_t k = std::max(from, bp_first_at_most(weight, room)); k < kinds.size(); k++) {
    if (value + ub[k * row + room] < need) break;
    if (count[k] == kinds[k].demand) continue;
    count[k]++;
    holds.push_back(k);
    search(k, room - weight[k], value + price[k]);
    holds.pop_back();
    count[k]--;
    if (cut) return;
  }
}

// The exact cover: the kind with the fewest bins left that may hold it is
// branched on, its bins tried in order of their value in the LP over the
// bins left (when there is one), then of reduced cost. A residual that
// failed once fails again: it is remembered by a hash of 128 bits, whose
// chance of a collision (which could make a proof wrong) is negligible.
struct cover_record {
  const std::vector<bp_kind>& kinds;
  const bp_columns& cols;
  budget_record& budget;
  uint64_t stop;
  bp_pool_lp* lp;                              // null: no LP bound
  std::vector<uint32_t> left;                  // per kind: items not covered
  std::vector<std::vector<uint32_t>> of_kind;  // the bins holding each kind, by reduced cost
  std::vector<uint32_t> chosen;
  std::vector<uint64_t> key_a, key_b;          // per kind: its hash words
  uint64_t hash_a = 0, hash_b = 0;
  struct hash_pair {
    size_t operator()(const std::pair<uint64_t, uint64_t>& h) const { return h.first; }
  };
  std::unordered_set<std::pair<uint64_t, uint64_t>, hash_pair> failed;
  std::vector<uint32_t> copies;    // scratch: per column, how often it may still serve
  std::vector<uint8_t> banned;     // per column: ruled out by an LP above
  std::vector<uint32_t> ban_stack; // the columns banned, the deepest node's last
  bool cut = false;
  uint64_t nodes = 0, lp_cuts = 0;

  cover_record(const std::vector<bp_kind>& k, const bp_columns& c, budget_record& b,
               uint64_t stop_at, uint64_t seed, bp_pool_lp* pool_lp);
  uint32_t copies_of(uint32_t j, uint64_t room) const;
  void apply(uint32_t j, bool undo);
  uint32_t branch_kind(uint64_t room, size_t* fewest);
  bool bound(uint32_t bins, uint64_t room, std::vector<double>* x);
  void unban(size_t mark);
  bool search(uint32_t bins, uint64_t room);
};

cover_record::cover_record(const std::vector<bp_kind>& k, const bp_columns& c, budget_record& b,
                           uint64_t stop_at, uint64_t seed, bp_pool_lp* pool_lp)
    : kinds(k), cols(c), budget(b), stop(stop_at), lp(pool_lp), of_kind(k.size()),
      copies(c.size(), 0), banned(c.size(), 0) {
  for (const bp_kind& x : kinds) left.push_back(x.demand);
  for (uint32_t j = 0; j < cols.size(); j++)
    for (uint32_t e = cols.first[j]; e < cols.first[j + 1]; e++)
      of_kind[cols.entry[e].first].push_back(j);
  for (std::vector<uint32_t>& list : of_kind)
    std::stable_sort(list.begin(), list.end(),
                     [&](uint32_t a, uint32_t b) { return cols.rc[a] < cols.rc[b]; });
  rng_record rng{seed | 1};
  for (size_t i = 0; i < kinds.size(); i++) {
    key_a.push_back(rng.next());
    key_b.push_back(rng.next());
  }
  budget.spend(cols.entry.size() + kinds.size());
}

// How often column j may still serve, within the reduced cost left and the
// items left (0: not at all).
uint32_t cover_record::copies_of(uint32_t j, uint64_t room) const {
  if (cols.rc[j] > room || banned[j]) return 0;
  uint32_t most = UINT32_MAX;
  for (uint32_t e = cols.first[j]; e < cols.first[j + 1]; e++)
    most = std::min(most, left[cols.entry[e].first] / cols.entry[e].second);
  if (cols.rc[j] > 0) most = static_cast<uint32_t>(std::min<uint64_t>(most, room / cols.rc[j]));
  return most;
}

// Column j's items covered (or, with `undo`, uncovered again).
void cover_record::apply(uint32_t j, bool undo) {
  for (uint32_t e = cols.first[j]; e < cols.first[j + 1]; e++) {
    const auto [k, n] = cols.entry[e];
    if (undo) {
      left[k] += n;
      hash_a -= n * key_a[k];
      hash_b -= n * key_b[k];
    } else {
      left[k] -= n;
      hash_a += n * key_a[k];
      hash_b += n * key_b[k];
    }
  }
}

// The kind with the fewest columns that may still hold it (UINT32_MAX
// when nothing is left), and that number.
uint32_t cover_record::branch_kind(uint64_t room, size_t* fewest) {
  uint32_t kind = UINT32_MAX;
  *fewest = SIZE_MAX;
  uint64_t work = 1;
  for (uint32_t k = 0; k < kinds.size() && *fewest > 0; k++) {
    if (!left[k]) continue;
    size_t n = 0;
    for (uint32_t j : of_kind[k]) {
      if (cols.rc[j] > room || n >= *fewest) break;
      work += cols.first[j + 1] - cols.first[j];
      n += copies_of(j, room) > 0;
    }
    if (n < *fewest) {
      *fewest = n;
      kind = k;
    }
  }
  budget.spend(work);
  return kind;
}

// The LP of the node: false when it proves that nothing covers what is
// left within `bins`; else the columns its duals rule out are banned below
// this node, and *x is its value per column.
bool cover_record::bound(uint32_t bins, uint64_t room, std::vector<double>* x) {
  for (uint32_t j = 0; j < cols.size(); j++) copies[j] = copies_of(j, room);
  budget.spend(cols.entry.size());
  bp_pool_answer a = lp->solve(left, copies, bins, budget);
  if (a.refuted) return false;
  if (a.x.empty()) return true;
  for (uint32_t j = 0; j < cols.size(); j++) {
    if (!copies[j]) continue;
    __int128 rc = BP_POOL_ONE;
    for (uint32_t e = cols.first[j]; e < cols.first[j + 1]; e++)
      rc -= static_cast<__int128>(a.price[cols.entry[e].first]) * cols.entry[e].second;
    if (rc <= a.slack) continue;
    banned[j] = 1;
    ban_stack.push_back(j);
  }
  budget.spend(cols.entry.size());
  *x = std::move(a.x);
  return true;
}

void cover_record::unban(size_t mark) {
  for (; ban_stack.size() > mark; ban_stack.pop_back()) banned[ban_stack.back()] = 0;
}

// Covers what is left with at most `bins` columns whose reduced costs add
// up to at most `room`.
bool cover_record::search(uint32_t bins, uint64_t room) {
  nodes++;
  size_t fewest;
  uint32_t kind = branch_kind(room, &fewest);
  if (budget.over || budget.steps >= stop) {
    cut = true;
    return false;
  }
  if (kind == UINT32_MAX) return true;  // nothing left
  if (fewest == 0 || bins == 0) return false;
  const std::pair<uint64_t, uint64_t> here{hash_a ^ bins, hash_b};
  if (failed.count(here)) return false;
  const size_t mark = ban_stack.size();
  bool found = false;
  std::vector<double> x;
  if (lp && !bound(bins, room, &x)) {
    lp_cuts++;
  } else {
    if (lp) kind = branch_kind(room, &fewest);
    // The bins of the kind chosen, those the LP uses most first.
    std::vector<std::pair<double, uint32_t>> order;
    for (uint32_t j : of_kind[kind]) {
      if (cols.rc[j] > room) break;
      if (copies_of(j, room)) order.push_back({x.empty() ? 0.0 : -x[j], j});
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto [value, j] : order) {
      apply(j, false);
      chosen.push_back(j);
      found = search(bins - 1, room - cols.rc[j]);
      if (found) break;
      chosen.pop_back();
      apply(j, true);
      if (cut) break;
    }
  }
  unban(mark);
  if (!found && !cut && failed.size() < MOST_FAILED) failed.insert(here);
  return found;
}

// The residual LP to its optimum, from the columns at hand and the best
// residual plan's bins; the bound it gives is kept.
bp_lp_result solve_lp(solver_record& s, const std::vector<bp_kind>& kinds, uint64_t stop) {
  std::vector<std::vector<uint32_t>> warm = s.lp_columns;
  std::vector<uint32_t> first(kinds.size(), 0);  // kind -> its first residual position
  for (uint32_t k = 1; k < kinds.size(); k++) first[k] = first[k - 1] + kinds[k - 1].demand;
  std::vector<uint32_t> kind_at(s.rw.size());
  for (uint32_t k = 0; k < kinds.size(); k++)
    for (uint32_t i = 0; i < kinds[k].demand; i++) kind_at[first[k] + i] = k;
  std::vector<std::vector<uint32_t>> plan(s.rbest, std::vector<uint32_t>(kinds.size(), 0));
  for (uint32_t i = 0; i < s.rw.size(); i++) plan[s.rbest_bin[i]][kind_at[i]]++;
  warm.insert(warm.end(), plan.begin(), plan.end());
  const uint64_t work = std::min(CLOSE_LP_WORK, stop > s.budget.steps ? stop - s.budget.steps : 0);
  bp_lp_result lp = bp_lp_solve(kinds, s.c, s.budget, {.max_work = work, .optimum = true}, &warm);
  s.bound = std::max(s.bound, s.fixed + lp.bound);
  if (!lp.pattern.empty()) s.lp_columns = lp.pattern;
  return lp;
}

}  // namespace

bp_cover_result bp_cover(const std::vector<bp_kind>& kinds, bp_units c, uint32_t target,
                         const std::vector<uint64_t>& price, uint64_t most, budget_record& budget,
                         const bp_cover_limits& limits) {
  bp_cover_result out;
  if (most == 0 || price.size() != kinds.size()) return out;
  unsigned __int128 total = 0;
  for (size_t k = 0; k < kinds.size(); k++)
    total += static_cast<unsigned __int128>(kinds[k].demand) * price[k];
  const unsigned __int128 most_t = static_cast<unsigned __int128>(target) * most;
  if (total > most_t) {  // the duals' own bound, exactly
    out.outcome = bp_cover_outcome::NONE;
    return out;
  }
  // Every bin of a plan within the target has a reduced cost of at most the gap, and
  // the bins of one plan together too.
  const unsigned __int128 gap128 = most_t - total;
  if (gap128 > UINT64_MAX / 2) return out;
  const uint64_t gap = static_cast<uint64_t>(gap128);
  bp_columns cols;
  const uint64_t stop = limits.stop;
  enumerate_record e{kinds,  price, c,    most, gap >= most ? 0 : most - gap,
                     budget, stop,  limits.most_columns, &cols};
  if (!e.table()) return out;
  e.search(0, c, 0);
  if (e.cut) return out;
  e.ub = {};
  std::unique_ptr<bp_pool_lp> lp;
  if (limits.solver == bp_pool_solver::OWN) lp = bp_make_own_pool_lp(kinds, cols);
  if (limits.solver == bp_pool_solver::BEST) lp = bp_make_pool_lp(kinds, cols);
  cover_record cover(kinds, cols, budget, stop, limits.seed, lp.get());
  if (cover.search(target, gap)) {
    out.outcome = bp_cover_outcome::FOUND;
    for (uint32_t j : cover.chosen) {
      std::vector<uint32_t> bin(kinds.size(), 0);
      for (uint32_t e = cols.first[j]; e < cols.first[j + 1]; e++)
        bin[cols.entry[e].first] = cols.entry[e].second;
      out.bins.push_back(std::move(bin));
    }
  } else if (!cover.cut) {
    out.outcome = bp_cover_outcome::NONE;
  }
  return out;
}

void bp_close(solver_record& s, uint64_t stop, size_t most_columns) {
  if (s.rw.empty() || s.rw.size() > LP_ITEMS || s.rbest == UINT32_MAX || s.done()) return;
  const uint32_t target = std::min(s.rbest, s.best - s.fixed) - 1;  // residual bins wanted
  if (target + s.fixed < s.bound) return;
  const std::vector<bp_kind> kinds = s.residual_kinds();
  bp_lp_result lp = solve_lp(s, kinds, stop);
  if (s.done() || s.budget.steps >= stop) return;
  bp_cover_result r = bp_cover(kinds, s.c, target, lp.price, lp.most, s.budget,
                               {.stop = stop, .most_columns = most_columns, .seed = s.limits->seed});
  if (r.outcome == bp_cover_outcome::NONE) {
    s.bound = std::max(s.bound, s.fixed + target + 1);
  } else if (r.outcome == bp_cover_outcome::FOUND) {
    // Kinds back to items, in the order of the residual.
    std::vector<uint32_t> next(kinds.size(), 0), rbin(s.rw.size());
    for (uint32_t k = 1; k < kinds.size(); k++) next[k] = next[k - 1] + kinds[k - 1].demand;
    for (uint32_t b = 0; b < r.bins.size(); b++)
      for (uint32_t k = 0; k < kinds.size(); k++)
        for (uint32_t n = 0; n < r.bins[b][k]; n++) rbin[next[k]++] = b;
    s.offer(rbin, static_cast<uint32_t>(r.bins.size()));
  }
}

}  // namespace pako::place
