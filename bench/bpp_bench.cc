// The /H search on bin-packing instances with known optima, and on seeded
// random file sets against the L2 bound.
//
//   bpp_bench [--seconds S] [--seed N] FILE...   instances in the bpp format
//   bpp_bench [--seconds S] --families           larger generated instances
//   bpp_bench [--seconds S] --classic            the classic sets' shapes and
//                                                counts (1,370 instances)
//   bpp_bench [--seconds S] --hard               28 look-alikes of Hard28
//   bpp_bench [--seconds S] --perfect            bins cut into pieces, shuffled
//   bpp_bench [--seconds S] --random             random file sets, 1440K units
//   bpp_bench [--seconds S] --ai                 sets shaped like the AI sets:
//                                                perfect packings, 202 and 403 items
//   bpp_bench [--seconds S] --ani                the same, one merge from perfect
//                                                (201 and 402 items)
//   bpp_bench [--seconds S] --waescher           17 look-alikes of Waescher's hard set
//   bpp_bench [--seconds S] --scholl3            60 draws of the shape of Scholl's set 3
//   --steps N stops each run after N work steps as well (the same run on any
//   machine, however busy, for comparing versions of the search).
//   --search-seed N gives the search seed N instead of the one that chose
//   the instances (the same instances, another trajectory).
//   --only TEXT runs only the instances whose name holds TEXT.
//   --part K/N runs only every N-th instance from the K-th (from 0), to
//   share a set among several processes.
//   --save DIR writes the instances to DIR in the bpp format and runs none.
//
// For each instance: the best known ("-" when not known), L2, the best
// bound the search proved (L2, the dominance reductions, the pattern LP, or
// an exhausted exact search), the default mode's count (largest remaining
// item that fits, bin by bin), the search's count, whether it is proved
// optimal (count = bound, so the search stopped early), the time at which it
// found it, its steps per second and the time at which it ended; at the
// end, how many are at the best known and proved, and the longest any
// search ran past its deadline. Run by hand; figures, no verdicts.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "place/binpack.h"
#include "place/bp_lp.h"
#include "platform/clock.h"

using namespace pako;
using place::bp_units;

namespace {

struct instance {
  std::string name;
  std::vector<bp_units> w;
  bp_units c = 0;
  long best = -1;  // -1: not known
};

bool read_instance(const char* path, instance* x) {
  FILE* f = fopen(path, "r");
  if (!f) return false;
  std::vector<std::string> values;
  char line[256];
  while (fgets(line, sizeof line, f)) {
    if (line[0] == '/' && line[1] == '/') continue;
    char* p = line;
    while (*p == ' ' || *p == '\t') p++;
    if (*p == '\n' || *p == '\r' || *p == 0) continue;
    values.push_back(p);
  }
  fclose(f);
  if (values.size() < 3) return false;
  long n = atol(values[0].c_str());
  if (static_cast<long>(values.size()) < 3 + n) return false;
  // Weights may be written with decimals: scale them all to integers.
  long scale = 1;
  for (long s : {1L, 10L, 100L, 1000L}) {
    scale = s;
    bool whole = true;
    for (size_t i = 1; i < values.size() && whole; i++) {
      if (i == 2) continue;
      double v = atof(values[i].c_str()) * s;
      whole = fabs(v - llround(v)) < 1e-6;
    }
    if (whole) break;
  }
  x->c = static_cast<bp_units>(llround(atof(values[1].c_str()) * scale));
  x->best = atol(values[2].c_str());
  x->w.clear();
  for (long i = 0; i < n; i++)
    x->w.push_back(static_cast<bp_units>(llround(atof(values[3 + i].c_str()) * scale)));
  const char* base = strrchr(path, '/');
  x->name = base ? base + 1 : path;
  if (x->name.size() > 4 && x->name.substr(x->name.size() - 4) == ".txt")
    x->name.resize(x->name.size() - 4);
  return true;
}

bool write_instance(const char* dir, const instance& x) {
  std::string path = std::string(dir) + "/" + x.name + ".txt";
  FILE* f = fopen(path.c_str(), "w");
  if (!f) {
    fprintf(stderr, "%s: cannot write\n", path.c_str());
    return false;
  }
  fprintf(f, "//Number of items\n%zu\n//Bin Capacity\n%llu\n//Known Best Solution\n%ld\n"
          "//Weight of Item\n", x.w.size(), static_cast<unsigned long long>(x.c),
          x.best);
  for (bp_units v : x.w) fprintf(f, "%llu\n", static_cast<unsigned long long>(v));
  return fclose(f) == 0;
}

// The default mode: the largest remaining item that fits, bin after bin.
uint32_t default_mode(const std::vector<bp_units>& w, bp_units c, std::vector<uint32_t>* bin) {
  std::multiset<std::pair<bp_units, uint32_t>> left;
  for (uint32_t i = 0; i < w.size(); i++) left.insert({w[i], i});
  bin->assign(w.size(), 0);
  uint32_t bins = 0;
  while (!left.empty()) {
    bp_units space = c;
    for (;;) {
      auto it = left.upper_bound({space, UINT32_MAX});
      if (it == left.begin()) break;
      --it;
      (*bin)[it->second] = bins;
      space -= it->first;
      left.erase(it);
    }
    bins++;
  }
  return bins;
}

struct timing {
  uint32_t start_ms;
  uint32_t last_ms;
  uint32_t bins;
};

void on_better(uint32_t bins, void* context) {
  timing* t = static_cast<timing*>(context);
  t->last_ms = platform::clock_ms();
  t->bins = bins;
}

struct outcome {
  uint32_t dflt, found, l2, bound;  // bound: the search's own, L2 or better
  double seconds;  // to the best
  double rate;     // search steps per second over the whole run
  int32_t past_ms;  // how long the search ran past its deadline (< 0: ended before)
  double ended;     // seconds from the start to its end
};

uint64_t max_steps = 0;  // --steps

outcome run(const instance& x, double seconds, uint64_t seed) {
  std::vector<uint32_t> start;
  outcome o;
  o.dflt = default_mode(x.w, x.c, &start);
  o.l2 = place::bp_bound_l2(x.w, x.c);
  timing t{platform::clock_ms(), 0, 0};
  t.last_ms = t.start_ms;
  place::bp_limits limits;
  limits.deadline_ms = t.start_ms + static_cast<uint32_t>(seconds * 1000);
  limits.seed = seed;
  limits.max_steps = max_steps;
  limits.report = on_better;
  limits.context = &t;
  place::bp_result r = place::bp_solve(x.w, x.c, limits, &start, o.dflt);
  // Check the plan: every item in a bin, no bin over capacity.
  std::vector<bp_units> load(r.bins, 0);
  for (size_t i = 0; i < x.w.size(); i++) {
    if (r.bin[i] >= r.bins || (load[r.bin[i]] += x.w[i]) > x.c) {
      fprintf(stderr, "%s: the plan is broken at item %zu\n", x.name.c_str(), i);
      exit(1);
    }
  }
  o.found = r.bins;
  o.bound = r.bound;
  o.seconds = (t.last_ms - t.start_ms) / 1000.0;
  uint32_t spent = platform::clock_ms() - t.start_ms;
  o.rate = spent ? r.steps * 1000.0 / spent : 0;
  o.past_ms = static_cast<int32_t>(t.start_ms + spent - limits.deadline_ms);
  o.ended = spent / 1000.0;
  return o;
}

// A weight drawn uniformly from [lo, hi].
bp_units draw(std::mt19937& gen, bp_units lo, bp_units hi) {
  return std::uniform_int_distribution<bp_units>(lo, hi)(gen);
}

// Falkenauer's triplets: n / 3 bins of capacity 1000, each filled exactly
// by one item of 380 to 490 and two of at least 250, shuffled; into x.
instance triplets(std::mt19937& gen, uint32_t n, instance x) {
  x.c = 1000;
  x.best = n / 3;
  for (uint32_t i = 0; i < n / 3; i++) {
    bp_units a = draw(gen, 380, 490);
    bp_units b = draw(gen, 250, (1000 - a) / 2);
    x.w.insert(x.w.end(), {a, b, 1000 - a - b});
  }
  std::shuffle(x.w.begin(), x.w.end(), gen);
  return x;
}

// Falkenauer's uniform and triplet families, Scholl's sets 1 and 2, at the
// sizes of the published sets and beyond.
std::vector<instance> families(uint32_t seed) {
  std::vector<instance> out;
  std::mt19937 gen(seed);
  for (uint32_t n : {250u, 500u, 1000u, 2000u}) {
    instance x;
    x.name = "u" + std::to_string(n) + "_gen";
    x.c = 150;
    for (uint32_t i = 0; i < n; i++) x.w.push_back(draw(gen, 20, 100));
    out.push_back(x);
  }
  for (uint32_t n : {120u, 249u, 501u, 1002u}) {
    instance x;
    x.name = "t" + std::to_string(n) + "_gen";
    out.push_back(triplets(gen, n, x));
  }
  for (uint32_t n : {500u, 1000u}) {
    for (long c : {100L, 150L}) {
      for (long lo : {1L, 20L, 30L}) {
        instance x;
        x.name = "N" + std::to_string(n) + "c" + std::to_string(c) + "w" + std::to_string(lo) + "_gen";
        x.c = static_cast<bp_units>(c);
        for (uint32_t i = 0; i < n; i++) x.w.push_back(draw(gen, lo, 100));
        out.push_back(x);
      }
    }
  }
  for (uint32_t n : {200u, 500u, 1000u}) {
    for (long avg : {1000 / 3L, 1000 / 5L, 1000 / 7L, 1000 / 9L}) {
      for (long dev : {20L, 50L, 90L}) {
        instance x;
        x.name = "N" + std::to_string(n) + "a" + std::to_string(avg) + "b" + std::to_string(dev) + "_gen";
        x.c = 1000;
        long spread = avg * dev / 100;
        for (uint32_t i = 0; i < n; i++) x.w.push_back(draw(gen, avg - spread, avg + spread));
        out.push_back(x);
      }
    }
  }
  return out;
}

// Perfect packings: every bin of the optimum cut into 2 to 5 pieces of at
// least a tenth of the capacity, all pieces shuffled. The optimum is the
// number of bins cut, and no bin may keep any room.
std::vector<instance> perfect(uint32_t seed) {
  std::vector<instance> out;
  std::mt19937 gen(seed);
  for (uint32_t bins : {50u, 200u, 500u}) {
    for (uint32_t most : {3u, 5u}) {
      instance x;
      x.name = "p" + std::to_string(bins) + "x" + std::to_string(most) + "_gen";
      x.c = 1000;
      x.best = bins;
      for (uint32_t b = 0; b < bins; b++) {
        uint32_t k = std::uniform_int_distribution<uint32_t>(2, most)(gen);
        std::vector<bp_units> cut;
        for (;;) {
          cut = {0, 1000};
          for (uint32_t i = 1; i < k; i++)
            cut.push_back(draw(gen, 1, 999));
          std::sort(cut.begin(), cut.end());
          bool ok = true;
          for (size_t i = 1; i < cut.size(); i++) ok = ok && cut[i] - cut[i - 1] >= 100;
          if (ok) break;
        }
        for (size_t i = 1; i < cut.size(); i++) x.w.push_back(cut[i] - cut[i - 1]);
      }
      std::shuffle(x.w.begin(), x.w.end(), gen);
      out.push_back(x);
    }
  }
  return out;
}

// Perfect packings shaped like the AI sets of Delorme, Iori and Martello
// (and, with --ani, their ANI sets), as the two of bench/bpp show them: the
// capacity a multiple of 8 between 0.75 and 0.85 of the nominal one (2,500
// for 202 items, 10,000 for 403); every bin but two holds three items, one
// above half the capacity (distinct, denser towards nine tenths; about one
// in 32 the least above half of its level) that 2 divides 0, 1 or 2 times,
// each as often, and its room r cut into the largest s <= r / 6 that 2
// divides more often than r (about one triple in seven: the largest such s
// below 3 to 15 % of r), and r - s, which 2 then divides exactly as often as
// r (and the large item); a large item whose room has no such s within 8
// below r / 6 is drawn again; the two other bins are cut at multiples of 8
// into 13 pieces of at least PIECE_LEAST in all; and no two items fill a bin
// (a triple or a cut that would make such a pair is drawn again). So each
// pair of a large item and its middle one must meet in one bin, level by
// level of the powers of 2, while the weights allow countless near misses.
// The weights sum to exactly the optimum's capacities.
constexpr bp_units PIECE_LEAST = 40;  // the least piece of a cut bin, as in those two
constexpr double LEAST_LARGE = 4.0 / 130;  // large items the least of their level: 4 in each there
constexpr double OFF_RULE = 16.0 / 130;    // triples off the rule for s: 18 and 15 there

uint32_t twos(bp_units x) { return static_cast<uint32_t>(__builtin_ctzll(x)); }

// True when one of `more` and an item of `all` would fill a bin of c alone.
bool pairs_up(const std::set<bp_units>& all, bp_units c, const std::vector<bp_units>& more) {
  for (bp_units x : more)
    if (all.count(c - x)) return true;
  return false;
}

instance ai_set(uint32_t items, uint32_t number, std::mt19937& gen) {
  auto unit = [&]() { return std::uniform_real_distribution<double>(0, 1)(gen); };
  const bp_units nominal = items <= 202 ? 2500 : 10000;
  instance x;
  x.name = std::to_string(items) + "_" + std::to_string(nominal) + "_ai_" + std::to_string(number);
  x.c = 8 * draw(gen, nominal * 3 / 32, nominal * 17 / 160);
  const bp_units c = x.c;
  const uint32_t pieces = 13;  // items of the two cut bins
  const uint32_t triples = (items - pieces) / 3;
  std::set<bp_units> large, all;
  while (large.size() < triples) {
    double f = 0.48 + 0.42 * sqrt(unit());
    const uint32_t level = static_cast<uint32_t>(draw(gen, 0, 2));
    const bp_units step = bp_units{1} << level;
    if (unit() < LEAST_LARGE) f = 0;  // the least of its level
    bp_units big = std::max<bp_units>(static_cast<bp_units>(f * c), c / 2 + 1);
    big = (big >> (level + 1) << (level + 1)) + step;  // 2 divides it exactly `level` times
    if (2 * big <= c) big += 2 * step;
    while (large.count(big)) big += 2 * step;
    if (big >= c) continue;
    const bp_units room = c - big;
    const bool off_rule = unit() < OFF_RULE;
    bp_units small = off_rule ? static_cast<bp_units>(room * (0.03 + 0.12 * unit())) : room / 6;
    while (small > 0 && twos(small) <= twos(room)) small--;
    // None close enough below a sixth (or too small off the rule): draw again.
    if (off_rule ? small < PIECE_LEAST : small + 8 <= room / 6) continue;
    if (pairs_up(all, c, {big, room - small, small})) continue;
    large.insert(big);
    x.w.insert(x.w.end(), {big, room - small, small});
    all.insert({big, room - small, small});
  }
  const uint32_t first = static_cast<uint32_t>(draw(gen, 4, pieces - 4));
  for (uint32_t k : {first, pieces - first}) {
    std::vector<bp_units> cut;
    for (bool apart = false; !apart;) {
      cut = {0, c};
      while (cut.size() < k + 1) cut.push_back(8 * draw(gen, 1, c / 8 - 1));
      std::sort(cut.begin(), cut.end());
      apart = true;
      std::vector<bp_units> piece;
      for (size_t i = 1; i < cut.size(); i++) piece.push_back(cut[i] - cut[i - 1]);
      for (bp_units p : piece) apart = apart && p >= PIECE_LEAST;
      apart = apart && !pairs_up(all, c, piece);
    }
    for (size_t i = 1; i < cut.size(); i++) {
      x.w.push_back(cut[i] - cut[i - 1]);
      all.insert(cut[i] - cut[i - 1]);
    }
  }
  x.best = triples + 2;
  return x;
}

// An ANI set is an AI set with two items of different bins that 2 divides
// equally often merged into one, a middle or small item of a triple with a
// piece of a cut bin, as 402_10000_NR_0 is made from 402_10000_DI_0: the
// sum stays, but the levels no longer pair up. A merge is dropped when it
// proves to be no ANI set: when the pattern LP (solved for ANI_STEPS at
// most) rises above the bound, which makes the set IRUP, or the search
// (bp_solve, within ANI_STEPS) still finds a plan at the bound (up to
// ANI_TRIES merges, else the set is left out). Its best is then taken as
// one bin more, which the merge does not prove: bench/README.md says what
// an exact search made of the draws kept.
constexpr uint64_t ANI_STEPS = 1000000000;
constexpr uint32_t ANI_TRIES = 20;

uint32_t lp_bound(const instance& x, bool optimum, uint64_t work = UINT64_MAX / 2);

bool no_ani(const instance& x) {
  if (lp_bound(x, true, 3 * ANI_STEPS) > static_cast<uint32_t>(x.best)) return true;
  place::bp_limits limits;
  limits.max_steps = ANI_STEPS;
  return place::bp_solve(x.w, x.c, limits).bins <= static_cast<uint32_t>(x.best);
}

// Merges a middle or small item of a triple with a piece of a cut bin (the
// last 13 items) that 2 divides as often; false when no piece matches.
bool merged(const instance& ai, std::mt19937& gen, instance* x) {
  *x = ai;
  const size_t triples = (x->w.size() - 13) / 3;
  const size_t a = 3 * std::uniform_int_distribution<size_t>(0, triples - 1)(gen) +
                   std::uniform_int_distribution<size_t>(1, 2)(gen);
  std::vector<size_t> match;
  for (size_t b = 3 * triples; b < x->w.size(); b++)
    if (twos(x->w[b]) == twos(x->w[a])) match.push_back(b);
  if (match.empty()) return false;
  const size_t b = match[std::uniform_int_distribution<size_t>(0, match.size() - 1)(gen)];
  x->w[a] += x->w[b];
  x->w.erase(x->w.begin() + static_cast<long>(b));
  x->name.replace(x->name.find("_ai_"), 4, "_ani_");
  x->name.replace(0, x->name.find('_'), std::to_string(x->w.size()));
  return true;
}

std::vector<instance> ai_sets(uint32_t seed, bool ani) {
  std::vector<instance> out;
  std::mt19937 gen(seed);
  for (uint32_t items : {202u, 403u}) {
    for (uint32_t k = 0; k < (items == 202 ? 20u : 5u); k++) {
      instance x = ai_set(items, k, gen);
      if (ani) {
        // Merges drawn apart, so that the AI sets stay as --ai draws them.
        std::mt19937 merges(seed * 1000 + items + k);
        const instance ai = x;
        uint32_t tries = 0;
        bool kept = false;
        for (; tries < ANI_TRIES && !kept; tries++) kept = merged(ai, merges, &x) && !no_ani(x);
        if (!kept) continue;  // every merge still packed full
        x.best++;
      }
      std::shuffle(x.w.begin(), x.w.end(), gen);
      out.push_back(x);
    }
  }
  return out;
}

// The classic sets at their published shapes and counts, drawn afresh:
// Falkenauer's uniform (u120 to u1000, 20 each) and triplets (t60 to t501,
// 20 each), Scholl's set 1 (720), set 2 (480) and set 3 (10); 1,370 in all.
// One set of the shape of Scholl's set 3: 200 items uniform in [20,000,
// 35,000], capacity 100,000.
instance scholl3_draw(std::mt19937& gen, std::string name) {
  instance x;
  x.name = std::move(name);
  x.c = 100000;
  for (uint32_t i = 0; i < 200; i++) x.w.push_back(draw(gen, 20000, 35000));
  return x;
}

std::vector<instance> classic(uint32_t seed) {
  std::vector<instance> out;
  std::mt19937 gen(seed);
  auto two = [](uint32_t k) { return std::string(k < 10 ? "0" : "") + std::to_string(k); };
  for (uint32_t n : {120u, 250u, 500u, 1000u})
    for (uint32_t k = 0; k < 20; k++) {
      instance x;
      x.name = "u" + std::to_string(n) + "_" + two(k);
      x.c = 150;
      for (uint32_t i = 0; i < n; i++) x.w.push_back(draw(gen, 20, 100));
      out.push_back(x);
    }
  for (uint32_t n : {60u, 120u, 249u, 501u})
    for (uint32_t k = 0; k < 20; k++) {
      instance x;
      x.name = "t" + std::to_string(n) + "_" + two(k);
      out.push_back(triplets(gen, n, x));
    }
  const uint32_t sizes[] = {50, 100, 200, 500};
  const long capacities[] = {100, 120, 150}, lows[] = {1, 20, 30};
  for (uint32_t ni = 0; ni < 4; ni++)
    for (uint32_t ci = 0; ci < 3; ci++)
      for (uint32_t wi = 0; wi < 3; wi++)
        for (uint32_t k = 0; k < 20; k++) {
          instance x;
          x.name = "N" + std::to_string(ni + 1) + "c" + std::to_string(ci + 1) + "w" +
                   std::to_string(wi + 1) + "_" + static_cast<char>('a' + k);
          x.c = static_cast<bp_units>(capacities[ci]);
          for (uint32_t i = 0; i < sizes[ni]; i++) x.w.push_back(draw(gen, lows[wi], 100));
          out.push_back(x);
        }
  const long devs[] = {20, 50, 90};
  for (uint32_t ni = 0; ni < 4; ni++)
    for (uint32_t ai = 0; ai < 4; ai++)
      for (uint32_t bi = 0; bi < 3; bi++)
        for (uint32_t k = 0; k < 10; k++) {
          instance x;
          x.name = "N" + std::to_string(ni + 1) + "w" + std::to_string(ai + 1) + "b" +
                   std::to_string(bi + 1) + "r" + std::to_string(k);
          x.c = 1000;
          long avg = 1000 / (3 + 2 * static_cast<long>(ai)), spread = avg * devs[bi] / 100;
          for (uint32_t i = 0; i < sizes[ni]; i++) x.w.push_back(draw(gen, avg - spread, avg + spread));
          out.push_back(x);
        }
  for (uint32_t k = 0; k < 10; k++) out.push_back(scholl3_draw(gen, "HARD" + std::to_string(k)));
  return out;
}

// The pattern LP's bound of a set: as far as its early stops let it go,
// or (with `optimum`) solved to the end.
uint32_t lp_bound(const instance& x, bool optimum, uint64_t work) {
  std::vector<bp_units> sorted = x.w;
  std::sort(sorted.begin(), sorted.end(), std::greater<bp_units>());
  std::vector<place::bp_kind> kinds;
  for (bp_units v : sorted) {
    if (!kinds.empty() && kinds.back().weight == v) kinds.back().demand++;
    else kinds.push_back({v, 1});
  }
  place::bp_limits none;
  place::budget_record budget{&none};
  return place::bp_lp_solve(kinds, x.c, budget, {.max_work = work, .optimum = optimum}).bound;
}

// Look-alikes of Schoenfield's Hard28: capacity 1000, 160 to 200 items
// uniform in [1, 800], kept only when they are tight (the weights leave less
// than a tenth of a bin of room below the pattern LP's bound) and the
// default mode is above that bound, as the instances picked for their
// hardness are.
std::vector<instance> hard_like(uint32_t seed) {
  std::vector<instance> out;
  std::mt19937 gen(seed);
  while (out.size() < 28) {
    instance x;
    x.c = 1000;
    uint32_t n = std::uniform_int_distribution<uint32_t>(160, 200)(gen);
    bp_units sum = 0;
    for (uint32_t i = 0; i < n; i++) {
      x.w.push_back(draw(gen, 1, 800));
      sum += x.w.back();
    }
    std::vector<uint32_t> bin;
    const uint32_t l1 = static_cast<uint32_t>((sum + x.c - 1) / x.c);
    if (l1 * x.c - sum >= 100 || default_mode(x.w, x.c, &bin) <= l1) continue;
    const uint32_t lp = lp_bound(x, false);
    if (lp * x.c - sum >= 100 || default_mode(x.w, x.c, &bin) <= lp) continue;
    x.name = "h" + std::to_string(n) + "_" + std::to_string(out.size()) + "_gen";
    out.push_back(x);
  }
  return out;
}

// Draws of the shape of Scholl's set 3 (200 items uniform in [20,000,
// 35,000], capacity 100,000): 60 more than --classic's ten, since only a
// few of them share HARD0's trait, an LP optimum a hair above a whole
// number that L2 is at (so that only the LP solved to the end proves).
std::vector<instance> scholl3(uint32_t seed) {
  std::vector<instance> out;
  std::mt19937 gen(seed);
  for (uint32_t k = 0; k < 60; k++) out.push_back(scholl3_draw(gen, "S3_" + std::to_string(k)));
  return out;
}

// Look-alikes of Waescher and Gau's 17 hard instances: cutting-stock
// shapes as the CUTGEN generator draws them (capacity 10,000, 10 to 40
// sizes uniform between a share v1 and v2 of the capacity, demands drawn
// around a mean and at least 1, 57 to 239 items in all), kept only where
// the default mode is above the LP's bound and a short search (of
// WAESCHER_STEPS) does not prove a plan, as those were picked because the
// heuristics of the day missed their optimum.
constexpr uint64_t WAESCHER_STEPS = 2000000;

std::vector<instance> waescher_like(uint32_t seed) {
  std::vector<instance> out;
  std::mt19937 gen(seed);
  const double lows[] = {0.01, 0.05, 0.1}, highs[] = {0.2, 0.3, 0.4};
  while (out.size() < 17) {
    instance x;
    x.c = 10000;
    const uint32_t m = std::uniform_int_distribution<uint32_t>(10, 40)(gen);
    const double v1 = lows[gen() % 3], v2 = highs[gen() % 3];
    const double mean = std::uniform_real_distribution<double>(2, 8)(gen);
    std::vector<double> r(m);
    double sum_r = 0;
    for (double& v : r) sum_r += v = std::uniform_real_distribution<double>(0, 1)(gen);
    std::set<bp_units> sizes;
    while (sizes.size() < m)
      sizes.insert(draw(gen, static_cast<bp_units>(v1 * x.c), static_cast<bp_units>(v2 * x.c)));
    uint32_t i = 0;
    for (bp_units size : sizes) {
      const uint32_t d = std::max<uint32_t>(1, static_cast<uint32_t>(lround(r[i++] / sum_r * mean * m)));
      x.w.insert(x.w.end(), d, size);
    }
    if (x.w.size() < 57 || x.w.size() > 239) continue;
    std::vector<uint32_t> bin;
    if (default_mode(x.w, x.c, &bin) <= lp_bound(x, true)) continue;
    place::bp_limits brief;
    brief.max_steps = WAESCHER_STEPS;
    if (place::bp_solve(x.w, x.c, brief).proven) continue;
    std::shuffle(x.w.begin(), x.w.end(), gen);
    x.name = "w" + std::to_string(x.w.size()) + "_" + std::to_string(out.size()) + "_gen";
    out.push_back(x);
  }
  return out;
}

// Random file sets as PAKO sees them: sizes in 512-byte units onto 1440K.
std::vector<instance> random_sets(uint32_t seed) {
  struct kind {
    uint32_t n;
    uint32_t lo, hi;
  };
  std::vector<instance> out;
  for (kind k : {kind{100, 10000, 1400000}, kind{200, 10000, 1400000}, kind{500, 400000, 800000},
                 kind{1000, 10000, 1400000}, kind{2000, 1000, 700000}, kind{3000, 10000, 1400000},
                 kind{6000, 10000, 1400000}, kind{6000, 1000, 100000}, kind{400, 1024, 20480},
                 kind{100000, 1000, 1400000}}) {
    std::mt19937 gen(seed + k.n + k.hi);
    std::uniform_int_distribution<uint32_t> size(k.lo, k.hi);
    instance x;
    x.name = std::to_string(k.n) + " of " + std::to_string(k.lo / 1000) + "K-" +
             std::to_string(k.hi / 1000) + "K";
    x.c = 1474560 / 512;
    for (uint32_t i = 0; i < k.n; i++) x.w.push_back((size(gen) + 511) / 512);
    out.push_back(x);
  }
  return out;
}


}  // namespace

int main(int argc, char** argv) {
  double seconds = 15;
  uint64_t seed = 1;
  uint64_t search_seed = 0;  // 0: the seed
  std::vector<instance> set;
  std::string only;  // run only the instances whose name holds this
  const char* save = nullptr;
  unsigned part = 0, parts = 1;  // --part
  // Generated sets, made once every option (the seed among them) is read.
  std::vector<std::vector<instance> (*)(uint32_t)> sets;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--seconds") && i + 1 < argc) {
      seconds = atof(argv[++i]);
    } else if (!strcmp(argv[i], "--seed") && i + 1 < argc) {
      seed = strtoull(argv[++i], nullptr, 10);
    } else if (!strcmp(argv[i], "--search-seed") && i + 1 < argc) {
      search_seed = strtoull(argv[++i], nullptr, 10);
    } else if (!strcmp(argv[i], "--steps") && i + 1 < argc) {
      max_steps = strtoull(argv[++i], nullptr, 10);
    } else if (!strcmp(argv[i], "--save") && i + 1 < argc) {
      save = argv[++i];
    } else if (!strcmp(argv[i], "--only") && i + 1 < argc) {
      only = argv[++i];
    } else if (!strcmp(argv[i], "--families")) {
      sets.push_back(families);
    } else if (!strcmp(argv[i], "--part") && i + 1 < argc) {
      if (sscanf(argv[++i], "%u/%u", &part, &parts) != 2 || parts == 0 || part >= parts) {
        fprintf(stderr, "--part wants K/N with K < N\n");
        return 2;
      }
    } else if (!strcmp(argv[i], "--classic")) {
      sets.push_back(classic);
    } else if (!strcmp(argv[i], "--hard")) {
      sets.push_back(hard_like);
    } else if (!strcmp(argv[i], "--perfect")) {
      sets.push_back(perfect);
    } else if (!strcmp(argv[i], "--random")) {
      sets.push_back(random_sets);
    } else if (!strcmp(argv[i], "--ai")) {
      sets.push_back([](uint32_t seed) { return ai_sets(seed, false); });
    } else if (!strcmp(argv[i], "--scholl3")) {
      sets.push_back(scholl3);
    } else if (!strcmp(argv[i], "--waescher")) {
      sets.push_back(waescher_like);
    } else if (!strcmp(argv[i], "--ani")) {
      sets.push_back([](uint32_t seed) { return ai_sets(seed, true); });
    } else {
      instance x;
      if (!read_instance(argv[i], &x)) {
        fprintf(stderr, "%s: cannot read\n", argv[i]);
        return 2;
      }
      set.push_back(x);
    }
  }
  for (auto make : sets) {
    std::vector<instance> g = make(static_cast<uint32_t>(seed));
    set.insert(set.end(), g.begin(), g.end());
  }
  if (save) {
    for (const instance& x : set) {
      if (!only.empty() && x.name.find(only) == std::string::npos) continue;
      if (!write_instance(save, x)) return 2;
    }
    return 0;
  }
  platform::clock_ms();
  printf("%-22s %6s %6s %6s %6s %7s %6s %6s %9s %9s %8s\n", "instance", "items", "best", "L2",
         "bound", "default", "/H", "proved", "to best s", "Msteps/s", "ended s");
  long off = 0, solved = 0, known = 0, proved = 0;
  int32_t past = INT32_MIN;
  for (size_t k = 0; k < set.size(); k++) {
    const instance& x = set[k];
    if (!only.empty() && x.name.find(only) == std::string::npos) continue;
    if (k % parts != part) continue;
    outcome o = run(x, seconds, search_seed ? search_seed : seed);
    char best[24] = "-";
    if (x.best >= 0) snprintf(best, sizeof best, "%ld", x.best);
    printf("%-22s %6zu %6s %6u %6u %7u %6u %6s %9.3f %9.1f %8.3f\n", x.name.c_str(), x.w.size(),
           best, o.l2, o.bound, o.dflt, o.found, o.found <= o.bound ? "yes" : "no", o.seconds,
           o.rate / 1e6, o.ended);
    proved += o.found <= o.bound;
    past = std::max(past, o.past_ms);
    long target = x.best >= 0 ? x.best : o.bound;
    off += static_cast<long>(o.found) - target;
    solved += static_cast<long>(o.found) == target;
    known++;
    fflush(stdout);
  }
  printf("at the best known (or the bound): %ld of %ld; bins over it in all: %ld; proved: %ld; "
         "longest past the deadline: %d ms\n",
         solved, known, off, proved, past);
  return 0;
}
