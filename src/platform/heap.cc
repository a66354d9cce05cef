#include "platform/heap.h"

#include <stdlib.h>

#include "platform/sys.h"

namespace pako::platform {

void* mem_alloc(size_t n) { return sys.malloc(n); }
void mem_free(void* p) { free(p); }

}  // namespace pako::platform
