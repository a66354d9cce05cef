#include "place/binpack.h"

#include <math.h>

#include <algorithm>
#include <map>
#include <optional>

#include "place/bp_budget.h"
#include "place/bp_lp.h"
#include "place/bp_perfect.h"
#include "place/skip_links.h"

namespace pako::place {
namespace {

constexpr uint32_t MBS_NODES = 2000;      // subset search per bin, MBS'
constexpr uint32_t EXACT_ITEMS = 40;      // branch and bound up to this many
constexpr uint64_t EXACT_NODES = 400000;  // and this many nodes per run
constexpr uint32_t PAIR_POOL = 96;        // pool pairs considered up to this
constexpr uint32_t PAIR_BIN = 24;         // bin pairs considered up to this
constexpr uint32_t SCAN_NARROW = 64;      // bins looked at per local-search step,
constexpr uint32_t SCAN_WIDE = 256;       // on a try chosen between the two
constexpr uint64_t SPLIT_NODES = 20000;   // the packing test of the pool
constexpr uint32_t LP_ITEMS = 10000;      // the pattern LP up to this many items
constexpr uint64_t LP_WORK = 1000000000;  // and this many steps (about 1 s)
constexpr uint64_t FIRST_SEARCH = 5000000;  // local search steps before the LP
constexpr uint64_t DIVE_WORK = 400000000;    // steps of a dive, at most
constexpr uint64_t ROUND_SEARCH = 100000000; // local search steps between dives
constexpr double PERFECT_SHARE = 2.0 / 3;  // of the budget left, for full bins only,
constexpr double ROOM_SHARE = 1.0 / 4;     // for bins with a little room,
constexpr uint64_t ROOM_WORK = 1000000000;  // and at most these steps (most need far fewer),
constexpr uint64_t PERFECT_ALONE = 2000000000;  // or these, full bins and no limit at all
constexpr uint32_t FREE_BINS = 2;         // bins the pool must fit into (3: worse here)

// First position >= p that is still alive, over 0..n (n is never dead).
struct alive_record {
  skip_links links;
  void init(uint32_t n) { skip_init(links, n); }
  uint32_t find(uint32_t p) { return skip_find(links, p); }
  void kill(uint32_t p) { skip_use(links, p, p + 1); }
};

// First position in w (non-increasing) whose weight is at most x.
uint32_t first_at_most(const std::vector<bp_units>& w, bp_units x) {
  return static_cast<uint32_t>(
      std::lower_bound(w.begin(), w.end(), x, [](bp_units a, bp_units b) { return a > b; }) -
      w.begin());
}

uint32_t l2_sorted(const std::vector<bp_units>& w, bp_units c) {
  const size_t n = w.size();
  if (n == 0) return 0;
  std::vector<bp_units> prefix(n + 1, 0);  // prefix[i]: sum of w[0..i)
  for (size_t i = 0; i < n; i++) prefix[i + 1] = prefix[i] + w[i];
  auto count_over = [&](bp_units x) -> size_t { return first_at_most(w, x); };  // heavier than x
  const size_t half = count_over(c / 2);  // items with 2w > c
  // 2w > c with integer c: w > floor(c / 2).
  uint64_t best = (prefix[n] + c - 1) / c;
  auto try_a = [&](bp_units a) {
    size_t n1 = a == 0 ? count_over(c) : count_over(c - a);
    size_t n2 = half > n1 ? half - n1 : 0;
    size_t n12 = n1 + n2;
    size_t end3 = a == 0 ? n : count_over(a - 1);  // items with w >= a
    bp_units sum2 = prefix[n12] - prefix[n1];
    bp_units sum3 = end3 > n12 ? prefix[end3] - prefix[n12] : 0;
    bp_units room = static_cast<bp_units>(n2) * c - sum2;
    uint64_t extra = sum3 > room ? (sum3 - room + c - 1) / c : 0;
    best = std::max<uint64_t>(best, n12 + extra);
  };
  try_a(0);
  for (size_t i = half; i < n; i++)
    if (i == half || w[i] != w[i - 1]) try_a(w[i]);
  return static_cast<uint32_t>(best);
}

struct solver_record {
  bp_units c = 0;
  const bp_limits* limits = nullptr;
  budget_record budget;
  rng_record rng{1};

  // All placeable items of positive weight, heaviest first.
  std::vector<bp_units> w;
  std::vector<uint32_t> orig;  // position -> item index
  uint32_t bound = 0;

  // Reductions: fixed_bin[p] for the fixed positions (bins 0..fixed-1),
  // UINT32_MAX for the rest, which form the residual below.
  std::vector<uint32_t> fixed_bin;
  uint32_t fixed = 0;
  std::vector<bp_units> rw;     // residual weights, heaviest first
  std::vector<uint32_t> rpos;   // residual index -> position

  // The best plan: per position a bin; its count.
  std::vector<uint32_t> best_bin;
  uint32_t best = UINT32_MAX;
  bool have_best = false;
  // The best plan of the residual alone (the start plan may be better
  // overall but need not keep the fixed bins), where the local search starts.
  std::vector<uint32_t> rbest_bin;
  uint32_t rbest = UINT32_MAX;

  bool done() const { return best <= bound || budget.over; }

  // Takes a residual plan with `bins` bins when it beats the best.
  void offer(const std::vector<uint32_t>& rbin, uint32_t bins) {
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

  void reduce();
  void best_fit_decreasing();
  void min_bin_slack();
  void exact();
  void lp_bound();
  std::vector<bp_kind> residual_kinds() const;
  void perfect(bool only_full);
  bool perfect_tried = false;
  // The residual LP's last solution, where each dive's LP starts.
  std::vector<std::vector<uint32_t>> lp_columns;
};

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
    uint32_t k = alive.find(first_at_most(w, slack));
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
      for (uint32_t q = alive.find(std::max(from, first_at_most(rw, slack))); q < n;
           q = alive.find(first_at_most(rw, rw[q] - 1))) {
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

// Branch and bound over w (heaviest first): each item into an open bin
// (bins of equal load tried once) or a new one, cut when the open bins plus
// what cannot fit in their room reach `limit`. Each packing of fewer bins
// goes to found(bin, count), which returns the new limit; the search ends
// when the limit falls to `least`. True when it ran to the end (then no
// packing below the last limit exists).
template <class found_fn>
bool exact_search(const std::vector<bp_units>& w, bp_units c, uint32_t limit, uint32_t least,
                  uint64_t max_nodes, budget_record& budget, found_fn&& found) {
  const uint32_t n = static_cast<uint32_t>(w.size());
  std::vector<bp_units> after(n + 1, 0);  // weight of items i..n-1
  for (uint32_t i = n; i > 0; i--) after[i - 1] = after[i] + w[i - 1];
  std::vector<bp_units> load;
  std::vector<uint32_t> bin(n);
  uint64_t nodes = 0;
  bool cut = false;
  auto search = [&](auto&& self, uint32_t i, bp_units room) -> void {
    if (cut || limit <= least) return;
    if (++nodes > max_nodes || (nodes % 64 == 0 && !budget.spend(64))) {
      cut = true;
      return;
    }
    uint32_t open = static_cast<uint32_t>(load.size());
    if (i == n) {
      limit = found(bin, open);
      return;
    }
    bp_units need = after[i] > room ? after[i] - room : 0;
    if (open + (need + c - 1) / c >= limit) return;
    for (uint32_t b = 0; b < open; b++) {
      if (load[b] + w[i] > c) continue;
      bool seen = false;
      for (uint32_t e = 0; e < b && !seen; e++) seen = load[e] == load[b];
      if (seen) continue;
      load[b] += w[i];
      bin[i] = b;
      self(self, i + 1, room - w[i]);
      load[b] -= w[i];
    }
    if (open + 1 < limit) {
      load.push_back(w[i]);
      bin[i] = open;
      self(self, i + 1, room + c - w[i]);
      load.pop_back();
    }
  };
  search(search, 0, 0);
  return !cut;
}

// The exact search over the residual; exhausted, it proves the best plan.
void solver_record::exact() {
  if (rw.empty() || rw.size() > EXACT_ITEMS || best == UINT32_MAX) return;
  const bool exhausted =
      exact_search(rw, c, best - fixed, bound - std::min(bound, fixed), EXACT_NODES, budget,
                   [&](const std::vector<uint32_t>& rbin, uint32_t count) {
                     offer(rbin, count);
                     return best - fixed;
                   });
  if (exhausted) bound = std::max(bound, best);
}

// The pattern LP over the residual's distinct weights: its bound holds for
// the residual, so the fixed bins add to it. Skipped for very many items,
// where its time is better spent on the search.
std::vector<bp_kind> solver_record::residual_kinds() const {
  std::vector<bp_kind> kinds;
  for (bp_units x : rw) {
    if (!kinds.empty() && kinds.back().weight == x) kinds.back().demand++;
    else kinds.push_back({x, 1});
  }
  return kinds;
}

void solver_record::lp_bound() {
  if (rw.size() > LP_ITEMS || rbest == UINT32_MAX) return;
  bp_lp_result lp = bp_lp_solve(residual_kinds(), c, budget, LP_WORK, rbest);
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
void solver_record::perfect(bool only_full) {
  if (perfect_tried || bound <= fixed || rbest <= bound - fixed) return;
  bp_units sum = 0;
  for (bp_units x : rw) sum += x;
  const bool full = sum == (bound - fixed) * c;
  if (only_full && !full) return;
  perfect_tried = true;
  const double part_of = full ? PERFECT_SHARE : ROOM_SHARE;
  bp_limits share = *limits;
  if (share.deadline_ms) {
    int32_t left = static_cast<int32_t>(share.deadline_ms - platform::clock_ms());
    share.deadline_ms -= static_cast<uint32_t>(std::max(left, 0) * (1 - part_of));
    if (share.deadline_ms == 0) share.deadline_ms = 1;  // 0 would mean none
  }
  uint64_t stop = full && share.deadline_ms ? UINT64_MAX
                                            : budget.steps + (full ? PERFECT_ALONE : ROOM_WORK);
  if (share.max_steps)
    stop = std::min(stop, budget.steps + static_cast<uint64_t>((share.max_steps - budget.steps) *
                                                               part_of));
  budget_record part{&share, budget.steps, budget.next_clock};
  std::vector<uint32_t> rbin;
  uint32_t used = bp_perfect_search(rw, c, bound - fixed, part, stop, limits->seed, &rbin);
  budget.spend(part.steps - budget.steps);
  if (used) offer(rbin, used);
}

// Price and dive on the LP: fix the bins its solution uses whole (or, when
// none is, one bin of the pattern it uses the largest part of), solve the
// LP of what is left from the same columns, and go on until nothing is
// left; a residual of a few dozen items is finished by the exact search. A
// choice after which the bins taken and the rest's bound exceed the bins
// wanted is undone and the next best tried, with at most `discrepancies`
// such second choices on the way down (limited discrepancy search). Where
// the LP's bound is the optimum, as on most hard sets, some path keeps
// that sum at the bound throughout.
constexpr uint32_t DIVE_EXACT_ITEMS = 30;     // a dive's rest finished exactly
constexpr uint64_t DIVE_EXACT_NODES = 50000;  // within this many nodes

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

  // `copies` bins of `bin`, as far as items are left. The LP may count a
  // lighter item in a heavier one's place: a place of a kind with none
  // left goes to the next lighter kinds, which fit in it.
  void take(const content& bin, uint32_t copies) {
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
  void untake(size_t mark) {
    for (; taken.size() > mark; taken.pop_back())
      for (uint32_t k : taken.back()) left[k]++;
  }

  void offer_taken() {
    std::vector<uint32_t> rbin(s.rw.size()), first(kinds.size(), 0);
    for (uint32_t k = 1; k < kinds.size(); k++) first[k] = first[k - 1] + kinds[k - 1].demand;
    for (uint32_t b = 0; b < taken.size(); b++)
      for (uint32_t k : taken[b]) rbin[first[k]++] = b;
    s.offer(rbin, static_cast<uint32_t>(taken.size()));
  }

  enum class finish { FOUND, NONE, UNKNOWN };
  finish finish_exact(uint32_t items);
  enum class level { FOUND, DEAD, DOWN };
  level descend(std::vector<content>* other);
  bool search(uint32_t discrepancies);
};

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
  const bool ended = exact_search(w, s.c, room + 1, room, DIVE_EXACT_NODES, s.budget,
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

// One level down: the rest finished, or its LP solved and the first choice
// taken, with the others to try left in `other`. Every table of the LP is
// gone on return, so a dive's depth costs no more than its choices.
dive_record::level dive_record::descend(std::vector<content>* other) {
  std::vector<bp_kind> rest;
  std::vector<uint32_t> at;  // rest index -> kind
  uint32_t items = 0;
  for (uint32_t k = 0; k < kinds.size(); k++)
    if (left[k]) {
      rest.push_back({kinds[k].weight, left[k]});
      at.push_back(k);
      items += left[k];
    }
  if (rest.empty()) {
    offer_taken();
    return level::FOUND;
  }
  if (items <= DIVE_EXACT_ITEMS) {
    switch (finish_exact(items)) {
      case finish::FOUND: return level::FOUND;
      case finish::NONE: return level::DEAD;
      case finish::UNKNOWN: break;
    }
  }
  if (out_of_budget()) return level::DEAD;
  // The columns at hand, cut to what is left, start the rest's LP.
  std::vector<std::vector<uint32_t>> start;
  for (const std::vector<uint32_t>& p : warm) {
    std::vector<uint32_t> q(rest.size());
    bool any = false;
    for (uint32_t r = 0; r < rest.size(); r++) any |= (q[r] = std::min(p[at[r]], left[at[r]])) > 0;
    if (any) start.push_back(std::move(q));
  }
  s.budget.spend(warm.size() * rest.size() / 4 + kinds.size() + 1);
  const uint32_t room = limit - static_cast<uint32_t>(taken.size());
  bp_lp_result lp = bp_lp_solve(rest, s.c, s.budget, stop - s.budget.steps, room + 1, &start);
  if (out_of_budget() || lp.pattern.empty() || std::max(lp.bound, 1u) > room) return level::DEAD;
  // The solution's bins; the choices: first all those it uses whole, then
  // one more bin of one it uses in part, the largest part first. Each
  // choice past the first is a discrepancy.
  const size_t np = lp.pattern.size();
  std::vector<content> bins(np);
  std::vector<uint32_t> whole(np);
  std::vector<double> part(np);
  std::vector<uint32_t> order;
  warm.assign(np, std::vector<uint32_t>(kinds.size(), 0));
  for (size_t p = 0; p < np; p++) {
    for (uint32_t r = 0; r < rest.size(); r++) {
      if (!lp.pattern[p][r]) continue;
      warm[p][at[r]] = lp.pattern[p][r];
      bins[p].push_back({at[r], lp.pattern[p][r]});
    }
    whole[p] = static_cast<uint32_t>(floor(lp.amount[p] + 1e-6));
    part[p] = lp.amount[p] - whole[p];
    if (part[p] <= 1e-6) continue;
    if (noise) part[p] += 0.2 * static_cast<double>(s.rng.next() >> 11) * 0x1.0p-53;
    order.push_back(static_cast<uint32_t>(p));
  }
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return part[a] > part[b]; });
  constexpr uint32_t CHOICES = 2;  // of bins used in part, at most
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

// Consistent neighbourhood search (after Buljubasic and Vasquez): to reach
// t bins, keep t - FREE_BINS bins and a pool of the other items, and move
// items between the bins and the pool, one or two for one or two, so that
// the pool gets lighter (then holds more items); a pool that packs into
// FREE_BINS bins is a plan with t bins. Recently placed items may not leave
// their bin again for a while, so the search does not undo itself.
struct cns_record {
  solver_record& s;
  const uint32_t n;
  std::vector<std::vector<uint32_t>> bins;  // the kept bins' items
  std::vector<bp_units> load;
  std::vector<uint32_t> pool, pool_at;  // pool_at[i]: i's place in pool
  bp_units pool_w = 0;
  std::vector<uint64_t> tabu;  // the step until which an item stays put
  uint64_t iter = 0;
  // A narrow window goes further per step, a wide one chooses better moves;
  // which serves best depends on the set, so each later try draws one.
  uint32_t scan = SCAN_NARROW;
  bp_units lightest = 0;  // the lightest pool of this try
  uint64_t stale = 0;     // moves since the pool last got lighter
  uint32_t from = 0;      // the best plan's count when this try began

  // Pool singles and pairs by weight, for the best fill of a given room.
  struct option {
    bp_units weight;
    uint32_t a, b;  // b == UINT32_MAX for a single
  };
  std::vector<option> singles, pairs;

  // A move: pool weight removed, pool items added, and what goes where.
  struct move {
    int64_t gain = INT64_MIN;
    int count = 0;
    uint32_t bin = 0;
    uint32_t out[2] = {UINT32_MAX, UINT32_MAX};
    const option* in = nullptr;
  };
  move chosen;
  uint32_t ties = 0;
  uint64_t work = 0;

  // Scratch for the packing of the pool and the adopted plans.
  std::vector<uint32_t> sorted_pool, part, now_bin, order;
  std::vector<bp_units> part_load, extra;

  explicit cns_record(solver_record& solver)
      : s(solver), n(static_cast<uint32_t>(solver.rw.size())), pool_at(n, UINT32_MAX),
        tabu(n, 0), part(n, 0), now_bin(n) {}

  void pool_add(uint32_t i) {
    pool_at[i] = static_cast<uint32_t>(pool.size());
    pool.push_back(i);
    pool_w += s.rw[i];
  }
  void pool_remove(uint32_t i) {
    uint32_t at = pool_at[i];
    pool[at] = pool.back();
    pool_at[pool[at]] = at;
    pool.pop_back();
    pool_at[i] = UINT32_MAX;
    pool_w -= s.rw[i];
  }

  void begin(bool first_try);
  bool split(uint32_t* used);
  void offer_split(uint32_t used);
  void list_options();
  void consider(uint32_t b, uint32_t o1, uint32_t o2, bp_units out_w, int out_n);
  void choose_move();
  void apply_move();
  void adopt_current();
  void run(uint64_t stop);
};

// Starts a try for rbest - 1 bins from the best residual plan, emptying
// FREE_BINS + 1 of its bins: the least loaded on a first try, else lightly
// loaded ones picked at random.
void cns_record::begin(bool first_try) {
  scan = first_try || s.rng.below(2) ? SCAN_NARROW : SCAN_WIDE;
  bins.assign(s.rbest, {});
  load.assign(s.rbest, 0);
  pool.clear();
  std::fill(pool_at.begin(), pool_at.end(), UINT32_MAX);
  pool_w = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t b = s.rbest_bin[i];
    bins[b].push_back(i);
    load[b] += s.rw[i];
  }
  for (uint32_t k = 0; k <= FREE_BINS; k++) {
    uint32_t pick = 0;
    if (first_try) {
      for (uint32_t b = 1; b < bins.size(); b++)
        if (load[b] < load[pick]) pick = b;
    } else {
      pick = s.rng.below(static_cast<uint32_t>(bins.size()));
      uint32_t other = s.rng.below(static_cast<uint32_t>(bins.size()));
      if (load[other] < load[pick]) pick = other;
    }
    for (uint32_t i : bins[pick]) pool_add(i);
    bins[pick] = std::move(bins.back());
    load[pick] = load.back();
    bins.pop_back();
    load.pop_back();
  }
  lightest = pool_w;
  stale = 0;
  from = s.rbest;
  s.budget.spend(n);
}

// Packs the pool into at most FREE_BINS bins, the heaviest item first;
// part[i] is the bin of pool item i, *used the bins it takes. False when
// no packing turned up within the node limit.
bool cns_record::split(uint32_t* used) {
  const bp_units c = s.c;
  if (pool_w > FREE_BINS * c) return false;
  sorted_pool = pool;
  std::sort(sorted_pool.begin(), sorted_pool.end());  // heaviest first
  part_load.assign(FREE_BINS, 0);
  uint64_t nodes = 0;
  bool found = false;
  auto search = [&](auto&& self, size_t k, uint32_t open, bp_units rest, bp_units room) -> void {
    if (found || ++nodes > SPLIT_NODES) return;
    if (k == sorted_pool.size()) {
      found = true;
      *used = open;
      return;
    }
    if (rest > room + (FREE_BINS - open) * c) return;
    const uint32_t i = sorted_pool[k];
    const bp_units wi = s.rw[i];
    for (uint32_t b = 0; b < open && !found; b++) {
      if (part_load[b] + wi > c) continue;
      bool seen = false;
      for (uint32_t e = 0; e < b && !seen; e++) seen = part_load[e] == part_load[b];
      if (seen) continue;
      part_load[b] += wi;
      part[i] = b;
      self(self, k + 1, open, rest - wi, room - wi);
      part_load[b] -= wi;
    }
    if (!found && open < FREE_BINS) {
      part_load[open] = wi;
      part[i] = open;
      self(self, k + 1, open + 1, rest - wi, room + c - wi);
      part_load[open] = 0;
    }
  };
  search(search, 0, 0, pool_w, 0);
  s.budget.spend(nodes);
  return found;
}

// The kept bins and the pool's packing by split(), as a plan.
void cns_record::offer_split(uint32_t used) {
  std::vector<uint32_t> rbin(n);
  uint32_t count = static_cast<uint32_t>(bins.size());
  for (uint32_t b = 0; b < bins.size(); b++)
    for (uint32_t i : bins[b]) rbin[i] = b;
  for (uint32_t i : pool) rbin[i] = count + part[i];
  s.offer(rbin, count + used);
}

void cns_record::list_options() {
  singles.clear();
  pairs.clear();
  for (uint32_t i : pool) singles.push_back({s.rw[i], i, UINT32_MAX});
  std::sort(singles.begin(), singles.end(), [](const option& x, const option& y) {
    return x.weight < y.weight || (x.weight == y.weight && x.a < y.a);
  });
  if (pool.size() > PAIR_POOL) return;
  for (size_t x = 0; x < singles.size(); x++)
    for (size_t y = x + 1; y < singles.size(); y++)
      pairs.push_back({singles[x].weight + singles[y].weight, singles[x].a, singles[y].a});
  std::sort(pairs.begin(), pairs.end(), [](const option& x, const option& y) {
    return x.weight < y.weight || (x.weight == y.weight && (x.a < y.a || (x.a == y.a && x.b < y.b)));
  });
}

// The heaviest pool single and pair that fit into bin b once o1 and o2
// (out_n items of out_w) leave it, kept when they beat the chosen move:
// pool weight down most, then pool count up most; ties at random.
void cns_record::consider(uint32_t b, uint32_t o1, uint32_t o2, bp_units out_w, int out_n) {
  const bp_units limit = s.c - load[b] + out_w;
  for (const std::vector<option>* list : {&singles, &pairs}) {
    auto it = std::upper_bound(list->begin(), list->end(), limit,
                               [](bp_units x, const option& o) { return x < o.weight; });
    work++;
    if (it == list->begin()) continue;
    const option* in = &*(it - 1);
    int in_n = in->b == UINT32_MAX ? 1 : 2;
    int64_t gain = static_cast<int64_t>(in->weight) - static_cast<int64_t>(out_w);
    int count = out_n - in_n;
    if (gain == 0 && count == 0) continue;
    if (gain < chosen.gain || (gain == chosen.gain && count < chosen.count)) continue;
    if (gain == chosen.gain && count == chosen.count) {
      if (s.rng.below(++ties) != 0) continue;
    } else {
      ties = 1;
    }
    chosen = {gain, count, b, {o1, o2}, in};
  }
}

// The best move over a window of the bins at a random place (all of them
// when few). Only a bin with room can take more weight than it gives: full
// bins are looked at only when no bin with room can lighten the pool.
void cns_record::choose_move() {
  chosen = move{};
  ties = 0;
  work = 0;
  const uint32_t nbins = static_cast<uint32_t>(bins.size());
  const uint32_t window = nbins > scan ? scan : nbins;
  const uint32_t offset = nbins > scan ? s.rng.below(nbins) : 0;
  for (int pass = 0; pass < 2; pass++) {
    if (pass == 1 && chosen.gain > 0) break;
    for (uint32_t k = 0; k < window; k++) {
      uint32_t b = offset + k < nbins ? offset + k : offset + k - nbins;
      if ((load[b] == s.c) != (pass == 1)) continue;
      const std::vector<uint32_t>& items = bins[b];
      consider(b, UINT32_MAX, UINT32_MAX, 0, 0);
      for (size_t x = 0; x < items.size(); x++) {
        uint32_t i = items[x];
        if (tabu[i] > iter) continue;
        consider(b, i, UINT32_MAX, s.rw[i], 1);
        if (items.size() > PAIR_BIN) continue;
        for (size_t y = x + 1; y < items.size(); y++) {
          uint32_t k2 = items[y];
          if (tabu[k2] > iter) continue;
          consider(b, i, k2, s.rw[i] + s.rw[k2], 2);
        }
      }
    }
    work += window / 8;
  }
  s.budget.spend(work + pool.size());
}

// The chosen items out of their bin into the pool and the chosen pool
// items in, which then stay put for a short while.
void cns_record::apply_move() {
  option in = *chosen.in;
  std::vector<uint32_t>& items = bins[chosen.bin];
  for (uint32_t o : chosen.out) {
    if (o == UINT32_MAX) continue;
    items.erase(std::find(items.begin(), items.end(), o));
    load[chosen.bin] -= s.rw[o];
    pool_add(o);
  }
  uint64_t tenure = 1 + s.rng.below(4);  // short: measured best on tight sets
  for (uint32_t i : {in.a, in.b}) {
    if (i == UINT32_MAX) continue;
    pool_remove(i);
    items.push_back(i);
    load[chosen.bin] += s.rw[i];
    tabu[i] = iter + tenure;
  }
}

// Goes on from where the search stands when that is as good a plan as the
// best: the kept bins, and the pool packed by best fit.
void cns_record::adopt_current() {
  for (uint32_t b = 0; b < bins.size(); b++)
    for (uint32_t i : bins[b]) now_bin[i] = b;
  order = pool;
  std::sort(order.begin(), order.end());  // heaviest first
  extra.clear();
  for (uint32_t i : order) {
    size_t pick = extra.size();
    for (size_t e = 0; e < extra.size(); e++)
      if (extra[e] + s.rw[i] <= s.c && (pick == extra.size() || extra[e] > extra[pick])) pick = e;
    if (pick == extra.size()) extra.push_back(0);
    extra[pick] += s.rw[i];
    now_bin[i] = static_cast<uint32_t>(bins.size() + pick);
  }
  s.budget.spend(n + order.size() * extra.size());
  uint32_t count = static_cast<uint32_t>(bins.size() + extra.size());
  if (count > s.rbest) return;
  s.offer(now_bin, count);
  s.rbest_bin = now_bin;
  s.rbest = count;
}

void cns_record::run(uint64_t stop) {
  if (from != s.rbest) begin(true);
  while (!s.done() && s.budget.steps < stop) {
    iter++;
    uint32_t used = 0;
    if (split(&used)) {
      offer_split(used);
      if (s.done() || s.rbest < FREE_BINS + 1) return;
      begin(true);
      continue;
    }
    list_options();
    choose_move();
    if (!chosen.in) {
      if (bins.size() > scan) continue;
      begin(false);
      continue;
    }
    apply_move();
    if (pool_w < lightest) {
      lightest = pool_w;
      stale = 0;
    } else if (++stale > 2000 + 4ull * n) {
      adopt_current();
      begin(false);
    }
  }
}

// Runs the local search for `steps` more steps, going on with its try
// unless a better plan turned up meanwhile.
void local_search(solver_record& s, std::optional<cns_record>& cns, uint64_t steps) {
  if (s.rw.empty() || s.rbest == UINT32_MAX || s.rbest < FREE_BINS + 1) return;
  if (!cns) cns.emplace(s);
  cns->run(s.budget.steps + steps);
}

}  // namespace

uint32_t bp_bound_l2(const std::vector<bp_units>& weights, bp_units capacity) {
  std::vector<bp_units> w = weights;
  std::sort(w.begin(), w.end(), std::greater<bp_units>());
  return l2_sorted(w, capacity);
}

bp_result bp_solve(const std::vector<bp_units>& weights, bp_units capacity,
                   const bp_limits& limits, const std::vector<uint32_t>* start,
                   uint32_t start_bins) {
  bp_result result;
  const uint32_t n = static_cast<uint32_t>(weights.size());
  result.bin.assign(n, BP_UNPLACED);

  solver_record s;
  s.c = capacity;
  s.limits = &limits;
  s.budget.limits = &limits;
  s.rng.s = limits.seed * 0x9e3779b97f4a7c15ull + 0x632be59bd9b4e019ull;
  if (s.rng.s == 0) s.rng.s = 1;

  std::vector<uint32_t> order;
  bool zeros = false;
  for (uint32_t i = 0; i < n; i++) {
    if (weights[i] == 0) zeros = true;
    else if (weights[i] <= capacity) order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return weights[a] > weights[b] || (weights[a] == weights[b] && a < b);
  });
  for (uint32_t i : order) {
    s.w.push_back(weights[i]);
    s.orig.push_back(i);
  }
  const uint32_t m = static_cast<uint32_t>(s.w.size());
  s.bound = l2_sorted(s.w, capacity);
  if (zeros && s.bound == 0) s.bound = 1;

  if (start) {
    s.best = std::max<uint32_t>(start_bins, zeros || m ? 1 : 0);
    s.best_bin.resize(m);
    for (uint32_t p = 0; p < m; p++) s.best_bin[p] = (*start)[s.orig[p]];
    s.have_best = true;
  }

  if (m > 0 && !s.done()) {
    s.reduce();
    s.bound = std::max(s.bound, s.fixed + l2_sorted(s.rw, capacity));
    if (!s.done()) s.best_fit_decreasing();
    if (!s.done()) s.min_bin_slack();
    if (!s.done()) s.exact();
    // A short local search first (most sets end there, at L2), the LP
    // bound, then rounds of a dive on the LP and a stretch of the local
    // search, which goes on with its try unless the dive found a better
    // plan; until neither can do anything. The first dive follows the LP
    // alone; each later one orders near-equal choices at random (so no
    // one trajectory decides) and may undo one choice on its way down.
    std::optional<cns_record> cns;
    if (!s.done()) local_search(s, cns, FIRST_SEARCH);
    if (!s.done()) s.perfect(true);
    if (!s.done()) s.lp_bound();
    for (uint32_t k = 0; !s.done(); k++) {
      const uint64_t before = s.budget.steps;
      if (s.rw.size() <= LP_ITEMS && s.rbest != UINT32_MAX) {
        dive_record dive(s, s.rbest - 1, s.budget.steps + DIVE_WORK, k > 0);
        dive.search(k == 0 ? 0 : 1);
      }
      // Bins with a little room: after the first dive, which finds most
      // of those plans sooner, and with the LP's bound, which leaves less.
      if (k == 0 && !s.done()) s.perfect(false);
      if (!s.done()) local_search(s, cns, ROUND_SEARCH);
      if (s.budget.steps == before) break;
    }
  }
  if (!s.have_best) {
    // The budget ended before any plan: one bin per item is always a plan.
    s.best_bin.resize(m);
    for (uint32_t p = 0; p < m; p++) s.best_bin[p] = p;
    s.best = m;
  }

  for (uint32_t p = 0; p < m; p++) result.bin[s.orig[p]] = s.best_bin[p];
  result.bins = m ? s.best : 0;
  if (zeros) {
    for (uint32_t i = 0; i < n; i++)
      if (weights[i] == 0) result.bin[i] = 0;
    result.bins = std::max<uint32_t>(result.bins, 1);
  }
  result.bound = s.bound;
  result.steps = s.budget.steps;
  result.proven = result.bins <= s.bound;
  return result;
}

}  // namespace pako::place
