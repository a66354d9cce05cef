#include "place/bp_perfect.h"

#include <algorithm>

#include "place/bp_bound.h"
#include "place/bp_counts.h"

namespace pako::place {
namespace {

constexpr uint32_t CANDIDATES = 24;    // completions tried per bin, at first
constexpr uint64_t NODES_PER_BIN = 1;  // bins tried per restart, per bin, times luby()
constexpr uint32_t SLIP = 3;           // places a completion may move at random
constexpr uint64_t CAP = 1 << 20;      // counts above this rank as plenty
constexpr bp_units WASTE_SHARE = 8;    // the room left in all: at most 1/8 bin

// A way to complete a bin: the kinds of its items, and the room it leaves.
struct completion {
  std::vector<uint32_t> kinds;
  bp_units room;
};

// Luby's sequence 1 1 2 1 1 2 4 1 1 2 ... (i from 1): restart lengths
// that waste at most a log factor on any instance.
uint64_t luby(uint64_t i) {
  for (uint64_t k = 1;; k++) {
    if (i == (uint64_t{1} << k) - 1) return uint64_t{1} << (k - 1);
    if (i < (uint64_t{1} << k) - 1) return luby(i - (uint64_t{1} << (k - 1)) + 1);
  }
}

// One restart: a depth-first search, bin by bin, within a node limit.
struct perfect_record {
  bp_units c = 0;
  std::vector<bp_units> weight;  // the kinds, heaviest first
  std::vector<uint32_t> left;    // per kind: items not yet in a bin
  uint32_t items_left = 0;
  std::vector<uint64_t> ways;    // ways[s]: subsets of the items left summing to s
  std::vector<uint64_t> below;   // below[s + 1]: the sum of ways[0..s], for the node
  bp_units slack = 0;            // room the bins still built may leave, in all
  budget_record* budget = nullptr;
  uint64_t stop = 0;
  rng_record* rng = nullptr;
  bool jitter = false;           // let completions slip (every restart but the first)
  uint64_t nodes = 0, node_limit = 0;
  bool aborted = false;
  uint32_t cap = CANDIDATES;     // completions tried per bin, at most
  bool capped = false;           // some bin had more
  std::vector<std::vector<uint32_t>> bins;  // the bins built, kinds of their items

  // Suffix tables for the completions: bit a of row j says that kinds
  // j..m-1 can make up a.
  std::vector<uint64_t> reach;
  size_t row = 0;

  void take(uint32_t k);
  void put_back(uint32_t k);
  uint64_t completions(uint32_t k) const;
  uint64_t least_completions(uint32_t* which);
  void completions_of(bp_units t, std::vector<completion>* out);
  bool search();
  bool spend(uint64_t k) {
    if (!budget->spend(k) || budget->steps >= stop) aborted = true;
    return !aborted;
  }
};

void perfect_record::take(uint32_t k) {
  const bp_units w = weight[k];
  count_without(ways.data(), w, c);
  left[k]--;
  items_left--;
  spend(c - w + 1);
}

void perfect_record::put_back(uint32_t k) {
  const bp_units w = weight[k];
  count_with(ways.data(), w, c);
  left[k]++;
  items_left++;
  spend(c - w + 1);
}

// The subsets of the other items left that complete an item of kind k to
// within the slack: the table without one such item, summed over the
// window c - w - slack .. c - w, is an alternating sum of window sums down
// the table (dividing the count polynomial by 1 + x^w). Needs `below`.
uint64_t perfect_record::completions(uint32_t k) const {
  const bp_units w = weight[k];
  uint64_t sum = 0;
  bool plus = true;
  for (bp_units t = c - w;; t -= w) {
    uint64_t window = sub_mod(below[t + 1], t >= slack ? below[t - slack] : 0);
    sum = plus ? add_mod(sum, window) : sub_mod(sum, window);
    plus = !plus;
    if (t < w) break;
  }
  return sum;
}

// The fewest completions of any kind left (CAP when all have plenty), and
// in *which the first kind that has them.
uint64_t perfect_record::least_completions(uint32_t* which) {
  below.resize(c + 2);
  below[0] = 0;
  for (bp_units s = 0; s <= c; s++) below[s + 1] = add_mod(below[s], ways[s]);
  uint64_t least = UINT64_MAX;
  uint64_t work = c;
  for (uint32_t k = 0; k < weight.size(); k++) {
    if (!left[k]) continue;
    uint64_t n = std::min(completions(k), CAP);
    work += c / weight[k] + 1;
    if (n < least) {
      least = n;
      *which = k;
      if (n == 0) break;
    }
  }
  spend(work);
  return least;
}

// The completions of t from the items left that leave at most the slack,
// at most `cap` of them: the least room first, heavier items first.
void perfect_record::completions_of(bp_units t, std::vector<completion>* out) {
  const uint32_t m = static_cast<uint32_t>(weight.size());
  const uint32_t first = bp_first_at_most(weight, t);
  row = static_cast<size_t>(t / 64 + 1);
  reach.assign((m - first + 1) * row, 0);
  auto bits = [&](uint32_t j) { return &reach[(j - first) * row]; };
  bits(m)[0] = 1;
  for (uint32_t j = m; j-- > first;) {
    uint64_t* to = bits(j);
    const uint64_t* from = bits(j + 1);
    std::copy(from, from + row, to);
    for (uint32_t n = 0; n < left[j]; n++) {
      // to |= to << weight (within t), one copy at a time.
      const bp_units w = weight[j];
      const size_t words = w / 64, shift = w % 64;
      for (size_t x = row; x-- > words;) {
        uint64_t v = to[x - words] << shift;
        if (shift && x > words) v |= to[x - words - 1] >> (64 - shift);
        to[x] |= v;
      }
    }
    spend(row * (left[j] + 1));
  }
  auto has = [&](uint32_t j, bp_units a) { return bits(j)[a / 64] >> (a % 64) & 1; };
  // Depth first over the kinds, heaviest first.
  std::vector<uint32_t> current;
  bp_units room = 0;
  auto rec = [&](auto&& self, uint32_t j, bp_units a) -> void {
    if (out->size() >= cap) {
      capped = true;
      return;
    }
    if (a == 0) {
      out->push_back({current, room});
      return;
    }
    j = std::max(j, bp_first_at_most(weight, a));
    if (j >= m) return;
    const uint32_t most = static_cast<uint32_t>(std::min<bp_units>(left[j], a / weight[j]));
    for (uint32_t n = most + 1; n-- > 0;) {
      const bp_units rest = a - n * weight[j];
      if (!has(j + 1, rest)) continue;
      current.insert(current.end(), n, j);
      self(self, j + 1, rest);
      current.resize(current.size() - n);
    }
  };
  for (; room <= std::min(slack, t) && out->size() < cap; room++)
    if (has(first, t - room)) rec(rec, first, t - room);
  spend(out->size() * 4 + slack + 1);
}

// One bin: the kind with the fewest completions leads it (an item with
// none ends the branch), and its completions are tried in turn.
bool perfect_record::search() {
  if (items_left == 0) return true;
  if (aborted || ++nodes > node_limit) {
    aborted = true;
    return false;
  }
  uint32_t lead = 0;
  if (least_completions(&lead) == 0) return false;
  take(lead);
  std::vector<completion> cand;
  completions_of(c - weight[lead], &cand);
  // The least room first, then the fewest items (an item spent where a
  // heavier one would do starves another bin), then in their order; on
  // every restart after the first each may slip up to SLIP places, at random.
  std::vector<std::pair<uint64_t, uint32_t>> order;  // (key, candidate)
  for (uint32_t i = 0; i < cand.size(); i++) {
    uint64_t place = i * 16 + (jitter ? rng->below(SLIP * 16) : 0);
    order.push_back({(cand[i].room << 16 | cand[i].kinds.size()) << 32 | place, i});
  }
  std::sort(order.begin(), order.end());
  for (auto [key, i] : order) {
    if (aborted) break;
    for (uint32_t k : cand[i].kinds) take(k);
    slack -= cand[i].room;
    bins.push_back(cand[i].kinds);
    bins.back().push_back(lead);
    if (search()) return true;
    bins.pop_back();
    slack += cand[i].room;
    for (uint32_t k : cand[i].kinds) put_back(k);
  }
  put_back(lead);
  return false;
}

}  // namespace

uint32_t bp_perfect_search(const std::vector<bp_units>& w, bp_units capacity, uint32_t bins,
                           budget_record& budget, uint64_t stop, uint64_t seed,
                           std::vector<uint32_t>* bin) {
  if (w.empty() || capacity > PERFECT_CAPACITY) return 0;
  bp_units sum = 0;
  for (bp_units x : w) {
    if (x == 0 || x > capacity) return 0;
    sum += x;
  }
  const bp_units most = static_cast<bp_units>(bins) * capacity;
  if (sum > most || (most - sum) * WASTE_SHARE > capacity) return 0;
  std::vector<uint32_t> order(w.size());
  for (uint32_t i = 0; i < w.size(); i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return w[a] > w[b]; });

  perfect_record base;
  base.c = capacity;
  base.budget = &budget;
  base.stop = stop;
  rng_record rng{seed * 0x9e3779b97f4a7c15ull | 1};
  base.rng = &rng;
  base.ways.assign(capacity + 1, 0);
  base.ways[0] = 1;
  base.slack = most - sum;
  std::vector<uint32_t> kind_of(w.size());
  for (uint32_t i : order) {
    if (base.weight.empty() || base.weight.back() != w[i]) {
      base.weight.push_back(w[i]);
      base.left.push_back(0);
    }
    kind_of[i] = static_cast<uint32_t>(base.weight.size() - 1);
    base.put_back(kind_of[i]);
    if (base.aborted) return 0;
  }
  for (uint64_t restart = 0; !budget.over && budget.steps < stop; restart++) {
    perfect_record r = base;
    r.jitter = restart > 0;
    r.node_limit = NODES_PER_BIN * bins * luby(restart + 1);
    if (!r.search()) {
      // Run to its end, a restart has tried all it would try, in any order:
      // the next ones try more completions per bin, unless it tried all.
      if (r.aborted) continue;
      if (!r.capped) return 0;
      base.cap *= 2;
      continue;
    }
    // Kinds back to items, in the order of the weights.
    std::vector<std::vector<uint32_t>> of_kind(r.weight.size());
    for (uint32_t b = 0; b < r.bins.size(); b++)
      for (uint32_t k : r.bins[b]) of_kind[k].push_back(b);
    bin->assign(w.size(), 0);
    for (uint32_t i : order) {
      std::vector<uint32_t>& v = of_kind[kind_of[i]];
      (*bin)[i] = v.back();
      v.pop_back();
    }
    return static_cast<uint32_t>(r.bins.size());
  }
  return 0;
}

}  // namespace pako::place
