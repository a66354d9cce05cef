// Consistent neighbourhood search (after Buljubasic and Vasquez): to reach
// t bins, keep t - FREE_BINS bins and a pool of the other items, and move
// items between the bins and the pool, one or two for one or two, so that
// the pool gets lighter (then holds more items); a pool that packs into
// FREE_BINS bins is a plan with t bins. Recently placed items may not leave
// their bin again for a while, so the search does not undo itself.
#pragma once

#include <stdint.h>

#include <optional>
#include <vector>

#include "place/bp_solver.h"

namespace pako::place {

constexpr uint32_t PAIR_POOL = 96;       // pool pairs considered up to this
constexpr uint32_t PAIR_BIN = 24;        // bin pairs considered up to this
constexpr uint32_t SCAN_NARROW = 64;     // bins looked at per local-search step,
constexpr uint32_t SCAN_WIDE = 256;      // on a try chosen between the two
constexpr uint64_t SPLIT_NODES = 20000;  // the packing test of the pool
constexpr uint32_t FREE_BINS = 2;        // bins the pool must fit into (3: worse here)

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

// Runs the local search for `steps` more steps, going on with its try
// unless a better plan turned up meanwhile; `cns` keeps it between calls.
void bp_local_search(solver_record& s, std::optional<cns_record>& cns, uint64_t steps);

}  // namespace pako::place
