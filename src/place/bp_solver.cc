#include "place/bp_solver.h"

#include <algorithm>
#include <map>

#include "place/bp_bound.h"
#include "place/bp_exact.h"
#include "place/bp_perfect.h"
#include "place/skip_links.h"
#include "platform/clock.h"

namespace pako::place {
namespace {

constexpr uint32_t MBS_NODES = 2000;      // subset search per bin, MBS'
constexpr uint32_t EXACT_ITEMS = 40;      // branch and bound up to this many
constexpr uint64_t EXACT_NODES = 400000;  // and this many nodes per run
constexpr uint64_t LP_WORK = 1000000000;  // the LP bound's steps, at most (about 1 s)
constexpr double PERFECT_SHARE = 2.0 / 3;  // of the budget left, for full bins only,
constexpr double ROOM_SHARE = 1.0 / 4;     // for bins with a little room,
constexpr uint64_t ROOM_WORK = 1000000000;  // and at most these steps (most need far fewer),
constexpr uint64_t PERFECT_ALONE = 2000000000;  // or these, full bins and no limit at all

// First position >= p that is still alive, over 0..n (n is never dead).
struct alive_record {
  skip_links links;
  void init(uint32_t n) { skip_init(links, n); }
  uint32_t find(uint32_t p) { return skip_find(links, p); }
  void kill(uint32_t p) { skip_use(links, p, p + 1); }
};

}  // namespace

void solver_record::offer(const std::vector<uint32_t>& rbin, uint32_t bins) {
  if (bins < rbest) {
    rbest = bins;
    rbest_bin = rbin;
  }
  if (fixed + bins >= best) return;
  best = fixed + bins;
  have_best = true;
  best_bin = fixed_bin;
  for (size_t i = 0; i < rbin.size(); i++) best_bin[rpos[i]] = fixed + rbin[i];
  if (limits->report) limits->report(best, limits->context);
}

// Martello-Toth dominance, the cheap cases, heaviest item j first: j alone
// when nothing fits beside it; j with the heaviest k that fits when no two
// other items fit beside j together, or when j and k fill the bin exactly.
// Each fixed bin is in some optimal packing, so the rest is solved alone.
void solver_record::reduce() {
  const uint32_t n = static_cast<uint32_t>(w.size());
  fixed_bin.assign(n, UINT32_MAX);
  alive_record alive;
  alive.init(n);
  // The lightest two alive items, found from the end.
  uint32_t tail = n;                 // positions >= tail are dead
  auto lightest_two = [&](uint32_t skip, uint32_t* a, uint32_t* b) {
    while (tail > 0 && fixed_bin[tail - 1] != UINT32_MAX) tail--;
    *a = *b = n;
    for (uint32_t p = tail; p > 0 && *b == n; p--) {
      if (fixed_bin[p - 1] != UINT32_MAX || p - 1 == skip) continue;
      if (*a == n) *a = p - 1;
      else *b = p - 1;
    }
  };
  bool pairs_fit = false;  // once two items fit beside j, they fit beside later ones
  for (uint32_t j = alive.find(0); j < n; j = alive.find(j + 1)) {
    if (!budget.spend(1)) break;
    bp_units slack = c - w[j];
    // The heaviest other alive item that fits: heavier items passed over
    // earlier may fit too.
    uint32_t k = alive.find(bp_first_at_most(w, slack));
    if (k == j) k = alive.find(j + 1);
    bool fix = false;
    if (k >= n) {
      fix = true;
    } else if (w[k] == slack) {
      fix = true;
    } else if (!pairs_fit) {
      uint32_t a, b;
      lightest_two(j, &a, &b);
      if (b == n || w[a] + w[b] > slack) fix = true;
      else pairs_fit = true;
    }
    if (!fix) continue;
    alive.kill(j);
    fixed_bin[j] = fixed;
    if (k < n) {
      alive.kill(k);
      fixed_bin[k] = fixed;
    }
    fixed++;
  }
  for (uint32_t p = 0; p < n; p++)
    if (fixed_bin[p] == UINT32_MAX) {
      rw.push_back(w[p]);
      rpos.push_back(p);
    }
}

void solver_record::best_fit_decreasing() {
  std::multimap<bp_units, uint32_t> room;  // space left -> bin
  std::vector<uint32_t> rbin(rw.size());
  uint32_t bins = 0;
  for (size_t i = 0; i < rw.size(); i++) {
    auto it = room.lower_bound(rw[i]);
    uint32_t b;
    bp_units left;
    if (it == room.end()) {
      b = bins++;
      left = c - rw[i];
    } else {
      b = it->second;
      left = it->first - rw[i];
      room.erase(it);
    }
    rbin[i] = b;
    if (left > 0) room.emplace(left, b);
  }
  budget.spend(rw.size());
  offer(rbin, bins);
}

// MBS' (Gupta and Ho; Fleszar and Hindi): one bin at a time, the heaviest
// remaining item first, then the subset of the others that leaves the least
// slack, searched depth first in decreasing order within a node limit.
void solver_record::min_bin_slack() {
  const uint32_t n = static_cast<uint32_t>(rw.size());
  alive_record alive;
  alive.init(n);
  std::vector<uint32_t> rbin(n), current, chosen;
  uint32_t bins = 0;
  for (uint32_t first = alive.find(0); first < n; first = alive.find(0)) {
    if (budget.over) return;
    current.clear();
    chosen.clear();
    bp_units best_slack = c - rw[first];
    uint32_t nodes = 0;
    // Depth first over alive positions >= from, with slack left.
    auto search = [&](auto&& self, uint32_t from, bp_units slack) -> void {
      // Past each weight tried, straight to the next lighter one: the same
      // weight again gives nothing new.
      for (uint32_t q = alive.find(std::max(from, bp_first_at_most(rw, slack))); q < n;
           q = alive.find(bp_first_at_most(rw, rw[q] - 1))) {
        if (best_slack == 0 || nodes >= MBS_NODES) return;
        nodes++;
        current.push_back(q);
        bp_units left = slack - rw[q];
        if (left < best_slack) {
          best_slack = left;
          chosen = current;
        }
        if (left > 0) self(self, q + 1, left);
        current.pop_back();
      }
    };
    search(search, first + 1, c - rw[first]);
    budget.spend(nodes + 1);
    rbin[first] = bins;
    alive.kill(first);
    for (uint32_t q : chosen) {
      rbin[q] = bins;
      alive.kill(q);
    }
    bins++;
  }
  offer(rbin, bins);
}

// The exact search over the residual; exhausted, it proves the best plan.
void solver_record::exact() {
  if (rw.empty() || rw.size() > EXACT_ITEMS || best == UINT32_MAX) return;
  const bool exhausted =
      bp_exact_search(rw, c, best - fixed, bound - std::min(bound, fixed), EXACT_NODES, budget,
                      [&](const std::vector<uint32_t>& rbin, uint32_t count) {
                        offer(rbin, count);
                        return best - fixed;
                      });
  if (exhausted) bound = std::max(bound, best);
}

// The residual's distinct weights with their counts, heaviest first.
std::vector<bp_kind> solver_record::residual_kinds() const {
  std::vector<bp_kind> kinds;
  for (bp_units x : rw) {
    if (!kinds.empty() && kinds.back().weight == x) kinds.back().demand++;
    else kinds.push_back({x, 1});
  }
  return kinds;
}

// The pattern LP over the residual's distinct weights: its bound holds for
// the residual, so the fixed bins add to it. Skipped for very many items,
// where its time is better spent on the search.
void solver_record::lp_bound() {
  if (rw.size() > LP_ITEMS || rbest == UINT32_MAX) return;
  bp_lp_result lp =
      bp_lp_solve(residual_kinds(), c, budget, {.max_work = LP_WORK, .enough = rbest});
  bound = std::max(bound, fixed + lp.bound);
  lp_columns = std::move(lp.pattern);
}

// When the weights fill the bound's bins exactly or nearly, a plan that
// meets it leaves no room or almost none: the search that builds only such
// bins, given a share of what is left of the budget (of the time and of
// the steps): most of it when every bin must be full, which the others
// rarely manage, a little when some room may stay, which they often find
// in the end (and on sets like Hard28 only they do). Its seed is drawn
// apart, so that the others choose as they would without it. Tried once:
// with `only_full` it is tried only on a set that must fill every bin.
bool solver_record::must_fill() const {
  if (bound <= fixed) return false;
  bp_units sum = 0;
  for (bp_units x : rw) sum += x;
  return sum == (bound - fixed) * c;
}

bp_limits solver_record::time_share(double part) const {
  bp_limits share = *limits;
  if (share.deadline_ms) {
    int32_t left = static_cast<int32_t>(share.deadline_ms - platform::clock_ms());
    share.deadline_ms -= static_cast<uint32_t>(std::max(left, 0) * (1 - part));
    if (share.deadline_ms == 0) share.deadline_ms = 1;  // 0 would mean none
  }
  return share;
}

uint64_t solver_record::step_share(double part, uint64_t most) const {
  uint64_t stop = most == UINT64_MAX ? UINT64_MAX : budget.steps + most;
  if (limits->max_steps && limits->max_steps > budget.steps)
    stop = std::min(stop, budget.steps + static_cast<uint64_t>(
                                             (limits->max_steps - budget.steps) * part));
  return stop;
}

void solver_record::perfect(bool only_full) {
  if (perfect_tried || bound <= fixed || rbest <= bound - fixed) return;
  const bool full = must_fill();
  if (only_full && !full) return;
  perfect_tried = true;
  const double part_of = full ? PERFECT_SHARE : ROOM_SHARE;
  bp_limits share = time_share(part_of);
  const uint64_t stop = step_share(
      part_of, full && share.deadline_ms ? UINT64_MAX : full ? PERFECT_ALONE : ROOM_WORK);
  budget_record part{&share, budget.steps, budget.next_clock};
  std::vector<uint32_t> rbin;
  uint32_t used = bp_perfect_search(rw, c, bound - fixed, part, stop, limits->seed, &rbin);
  budget.spend(part.steps - budget.steps);
  if (used) offer(rbin, used);
}

}  // namespace pako::place
