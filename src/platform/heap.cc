#include "platform/heap.h"

#include <stdlib.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "platform/sys.h"

namespace pako::platform {

void* mem_alloc(size_t n) { return sys.malloc(n); }
void mem_free(void* p) { free(p); }

void mem_give_back() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace pako::platform
