#include "place/bp_pool.h"

#include <math.h>

#include <algorithm>

namespace pako::place {

std::vector<uint32_t> bp_pool_price(const std::vector<double>& y,
                                    const std::vector<uint32_t>& copies, const bp_columns& cols,
                                    const std::vector<uint8_t>& in_lp, size_t most,
                                    budget_record& budget) {
  constexpr double EPS = 1e-9;
  std::vector<std::pair<double, uint32_t>> found;
  for (uint32_t j = 0; j < cols.size(); j++) {
    if (!copies[j] || in_lp[j]) continue;
    double rc = 1;
    for (uint32_t e = cols.first[j]; e < cols.first[j + 1]; e++)
      rc -= y[cols.entry[e].first] * cols.entry[e].second;
    if (rc < -EPS) found.push_back({rc, j});
  }
  budget.spend(cols.entry.size() + cols.size());
  if (found.size() > most) {
    std::nth_element(found.begin(), found.begin() + static_cast<long>(most), found.end());
    found.resize(most);
  }
  std::sort(found.begin(), found.end());
  std::vector<uint32_t> out;
  for (const auto& f : found) out.push_back(f.second);
  return out;
}

void bp_pool_check(const std::vector<double>& y, const std::vector<uint32_t>& left,
                   const std::vector<uint32_t>& copies, const bp_columns& cols, uint32_t bins,
                   bp_pool_answer* a) {
  a->price.resize(y.size());
  __int128 total = 0;
  for (size_t k = 0; k < y.size(); k++) {
    const double v = std::clamp(y[k], -1e6, 1e6);
    a->price[k] = static_cast<int64_t>(llround(v * BP_POOL_ONE));
    total += static_cast<__int128>(a->price[k]) * left[k];
  }
  for (uint32_t j = 0; j < cols.size(); j++) {
    if (!copies[j]) continue;
    __int128 rc = BP_POOL_ONE;
    for (uint32_t e = cols.first[j]; e < cols.first[j + 1]; e++)
      rc -= static_cast<__int128>(a->price[cols.entry[e].first]) * cols.entry[e].second;
    if (rc < 0) total += rc * copies[j];
  }
  a->slack = static_cast<__int128>(BP_POOL_ONE) * bins - total;
  a->refuted = a->slack < 0;
}

}  // namespace pako::place
