// PLACEHOLDER: being written.
#include "platform/find.h"
namespace pako::platform {
uint32_t DosFindFirst(const char*, HDIR*, uint32_t, FILEFINDBUF3*, uint32_t, uint32_t*, uint32_t) { return 2; }
uint32_t DosFindNext(HDIR, FILEFINDBUF3*, uint32_t, uint32_t*) { return 2; }
uint32_t DosFindClose(HDIR) { return 0; }
bool name_matches(const char*, const char*) { return false; }
}
