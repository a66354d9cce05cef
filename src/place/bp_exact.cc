#include "place/bp_exact.h"

namespace pako::place {

bool bp_exact_search(const std::vector<bp_units>& w, bp_units c, uint32_t limit, uint32_t least,
                     uint64_t max_nodes, budget_record& budget, const bp_found_fn& found) {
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

}  // namespace pako::place
