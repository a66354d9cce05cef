// PLACEHOLDER: being written.
#include "platform/sem.h"
namespace pako::platform {
uint32_t DosCreateEventSem(const char*, HEV*, uint32_t, bool) { return 1; }
uint32_t DosPostEventSem(HEV) { return 1; }
uint32_t DosResetEventSem(HEV, uint32_t*) { return 1; }
uint32_t DosWaitEventSem(HEV, uint32_t) { return 1; }
int thread_start(void (*)(void*), uint32_t, void*) { return -1; }
}
