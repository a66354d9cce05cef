// Heap allocation through the system-call table, so that a test can run the
// program out of memory.
#pragma once

#include <stddef.h>

namespace pako::platform {

// n bytes, or nullptr when there is no memory.
void* mem_alloc(size_t n);
void mem_free(void* p);
// Gives the system back what the heap holds free (where the C library can:
// glibc), so that what a phase freed does not stay in the process's size.
void mem_give_back();

}  // namespace pako::platform
