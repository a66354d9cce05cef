#include "place/tree_pack.h"

#include <algorithm>

namespace pako::place {

uint64_t tree_pack::whole(uint32_t k) const {
  uint64_t c = units[k];
  for (uint32_t v = model.entry_dir[entries[k]]; v != NO_DIR; v = model.parent[v]) c += dir_units[v];
  return c;
}

uint32_t plan_volumes(const tree_plan& plan) {
  uint32_t n = 0;
  for (uint32_t b : plan)
    if (b != NO_VOLUME) n = std::max(n, b + 1);
  return n;
}

}  // namespace pako::place
