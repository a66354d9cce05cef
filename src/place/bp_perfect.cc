#include "place/bp_perfect.h"

#include <algorithm>

namespace pako::place {
namespace {

// Subset counts are kept modulo a prime: a count is zero (no subset) or, but
// for a chance of about 2^-61, a true count when it is small.
constexpr uint64_t MOD = (uint64_t{1} << 61) - 1;
constexpr uint32_t CANDIDATES = 24;    // completions of a bin ranked, at most
constexpr uint64_t NODES_PER_BIN = 2;  // bins tried per restart, per bin to fill
constexpr uint32_t SLIP = 2;           // places a completion may move at random
constexpr uint64_t CAP = 1 << 20;      // counts above this rank as plenty

uint64_t add_mod(uint64_t a, uint64_t b) {
  uint64_t s = a + b;
  return s >= MOD ? s - MOD : s;
}
uint64_t sub_mod(uint64_t a, uint64_t b) { return a >= b ? a - b : a + MOD - b; }

// One restart: a depth-first search, bin by bin, within a node limit.
struct perfect_record {
  bp_units c = 0;
  std::vector<bp_units> weight;  // the kinds, heaviest first
  std::vector<uint32_t> left;    // per kind: items not yet in a bin
  uint32_t items_left = 0;
  std::vector<uint64_t> ways;    // ways[s]: subsets of the items left summing to s
  budget_record* budget = nullptr;
  uint64_t stop = 0;
  rng_record* rng = nullptr;
  bool jitter = false;           // let completions slip (every restart but the first)
  uint64_t nodes = 0, node_limit = 0;
  bool aborted = false;
  std::vector<std::vector<uint32_t>> bins;  // the bins built, kinds of their items

  // Suffix tables for the completions: bit a of row j says that kinds
  // j..m-1 can make up a.
  std::vector<uint64_t> reach;
  size_t row = 0;

  void take(uint32_t k);
  void put_back(uint32_t k);
  uint64_t completions(uint32_t k) const;
  uint64_t least_completions(uint32_t* which);
  void completions_of(bp_units t, std::vector<std::vector<uint32_t>>* out);
  bool search();
  bool spend(uint64_t k) {
    if (!budget->spend(k) || budget->steps >= stop) aborted = true;
    return !aborted;
  }
};

void perfect_record::take(uint32_t k) {
  const bp_units w = weight[k];
  for (bp_units s = w; s <= c; s++) ways[s] = sub_mod(ways[s], ways[s - w]);
  left[k]--;
  items_left--;
  spend(c - w + 1);
}

void perfect_record::put_back(uint32_t k) {
  const bp_units w = weight[k];
  for (bp_units s = c; s >= w; s--) ways[s] = add_mod(ways[s], ways[s - w]);
  left[k]++;
  items_left++;
  spend(c - w + 1);
}

// The subsets of the other items left that complete an item of kind k:
// the table without one such item, read at c - w, is the alternating sum
// down the table (dividing the count polynomial by 1 + x^w).
uint64_t perfect_record::completions(uint32_t k) const {
  const bp_units w = weight[k];
  uint64_t sum = 0;
  bool plus = true;
  for (bp_units t = c - w;; t -= w) {
    sum = plus ? add_mod(sum, ways[t]) : sub_mod(sum, ways[t]);
    plus = !plus;
    if (t < w) break;
  }
  return sum;
}

// The fewest completions of any kind left (CAP when all have plenty), and
// in *which the first kind that has them.
uint64_t perfect_record::least_completions(uint32_t* which) {
  uint64_t least = UINT64_MAX;
  uint64_t work = 0;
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

// The completions of amount t from the items left (at most CANDIDATES of
// them, heavier items first), each a list of kinds.
void perfect_record::completions_of(bp_units t, std::vector<std::vector<uint32_t>>* out) {
  const uint32_t m = static_cast<uint32_t>(weight.size());
  const uint32_t first = static_cast<uint32_t>(
      std::lower_bound(weight.begin(), weight.end(), t, [](bp_units a, bp_units b) { return a > b; }) -
      weight.begin());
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
  if (!has(first, t)) return;
  std::vector<uint32_t> current;
  auto rec = [&](auto&& self, uint32_t j, bp_units a) -> void {
    if (out->size() >= CANDIDATES) return;
    if (a == 0) {
      out->push_back(current);
      return;
    }
    j = std::max<uint32_t>(j, static_cast<uint32_t>(std::lower_bound(weight.begin(), weight.end(), a, [](bp_units x, bp_units y) { return x > y; }) - weight.begin()));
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
  rec(rec, first, t);
  spend(out->size() * 4 + 1);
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
  std::vector<std::vector<uint32_t>> cand;
  completions_of(c - weight[lead], &cand);
  // Fewest items first (an item spent where a heavier one would do starves
  // another bin), then heavier items first; on every restart but the first
  // each completion may slip a place or two, at random.
  std::vector<std::pair<uint64_t, uint32_t>> order;  // (key, candidate)
  for (uint32_t i = 0; i < cand.size(); i++) {
    uint64_t place = i * 16 + (jitter ? rng->below(SLIP * 16) : 0);
    order.push_back({uint64_t{cand[i].size()} << 32 | place, i});
  }
  std::sort(order.begin(), order.end());
  for (auto [key, i] : order) {
    if (aborted) break;
    for (uint32_t k : cand[i]) take(k);
    bins.push_back(cand[i]);
    bins.back().push_back(lead);
    if (search()) return true;
    bins.pop_back();
    for (uint32_t k : cand[i]) put_back(k);
  }
  put_back(lead);
  return false;
}

}  // namespace

bool bp_perfect_search(const std::vector<bp_units>& w, bp_units capacity, uint32_t bins,
                       budget_record& budget, uint64_t stop, uint64_t seed,
                       std::vector<uint32_t>* bin) {
  if (w.empty() || capacity > PERFECT_CAPACITY) return false;
  bp_units sum = 0;
  for (bp_units x : w) {
    if (x == 0 || x > capacity) return false;
    sum += x;
  }
  if (sum != static_cast<bp_units>(bins) * capacity) return false;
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
  std::vector<uint32_t> kind_of(w.size());
  for (uint32_t i : order) {
    if (base.weight.empty() || base.weight.back() != w[i]) {
      base.weight.push_back(w[i]);
      base.left.push_back(0);
    }
    kind_of[i] = static_cast<uint32_t>(base.weight.size() - 1);
    base.put_back(kind_of[i]);
  }
  for (uint64_t restart = 0; !budget.over && budget.steps < stop; restart++) {
    perfect_record r = base;
    r.jitter = restart > 0;
    r.node_limit = NODES_PER_BIN * bins;
    if (!r.search()) {
      // Run to its end, a restart has seen every completion it would
      // try, in any order: the rest would only repeat it.
      if (!r.aborted) return false;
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
    return true;
  }
  return false;
}

}  // namespace pako::place
