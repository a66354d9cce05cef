#include "place/bp_bound.h"

#include <algorithm>
#include <functional>

namespace pako::place {

uint32_t bp_first_at_most(const std::vector<bp_units>& w, bp_units x) {
  return static_cast<uint32_t>(
      std::lower_bound(w.begin(), w.end(), x, [](bp_units a, bp_units b) { return a > b; }) -
      w.begin());
}

uint32_t bp_bound_l2_sorted(const std::vector<bp_units>& w, bp_units c) {
  const size_t n = w.size();
  if (n == 0) return 0;
  std::vector<bp_units> prefix(n + 1, 0);  // prefix[i]: sum of w[0..i)
  for (size_t i = 0; i < n; i++) prefix[i + 1] = prefix[i] + w[i];
  auto count_over = [&](bp_units x) -> size_t { return bp_first_at_most(w, x); };  // heavier than x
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

uint32_t bp_bound_l2(const std::vector<bp_units>& weights, bp_units capacity) {
  std::vector<bp_units> w = weights;
  std::sort(w.begin(), w.end(), std::greater<bp_units>());
  return bp_bound_l2_sorted(w, capacity);
}

}  // namespace pako::place
