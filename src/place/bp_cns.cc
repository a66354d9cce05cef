#include "place/bp_cns.h"

#include <algorithm>

namespace pako::place {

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

void bp_local_search(solver_record& s, std::optional<cns_record>& cns, uint64_t steps) {
  if (s.rw.empty() || s.rbest == UINT32_MAX || s.rbest < FREE_BINS + 1) return;
  if (!cns) cns.emplace(s);
  cns->run(s.budget.steps + steps);
}

}  // namespace pako::place
