// Skip links over the slots of a sorted array whose entries are used up one
// by one. A slot links to itself while it lives; a used slot links to its
// neighbour in the direction of the sweep, and skip_find follows the links
// with path compression, so a sweep that uses up k of n slots costs about
// O(n + k) in all instead of a scan per step.
#pragma once

#include <cstdint>
#include <numeric>
#include <vector>

namespace pako::place {

struct skip_links {
  std::vector<uint32_t> next;  // next[p] == p while slot p lives
};

// Slots 0..n all live; the caller keeps one end (0 or n) as a sentinel that
// it never uses up. May throw std::bad_alloc, leaving `s` as it was sized.
inline void skip_init(skip_links& s, uint32_t n) {
  s.next.resize(static_cast<size_t>(n) + 1);
  std::iota(s.next.begin(), s.next.end(), 0u);
}

// The live slot that p leads to: p itself while it lives.
inline uint32_t skip_find(skip_links& s, uint32_t p) {
  uint32_t root = p;
  while (s.next[root] != root) root = s.next[root];
  while (s.next[p] != root) {
    uint32_t up = s.next[p];
    s.next[p] = root;
    p = up;
  }
  return root;
}

// Slot p is used up: its link goes to `toward`, p + 1 for a sweep up, p - 1
// for a sweep down.
inline void skip_use(skip_links& s, uint32_t p, uint32_t toward) { s.next[p] = toward; }

}  // namespace pako::place
