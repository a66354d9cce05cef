// PLACEHOLDER: being written.
#include "platform/drives.h"
#include <fcntl.h>
namespace pako::platform {
const drive_info* drive_get(uint32_t) { return nullptr; }
std::string drive_variable(char l) { return std::string("PAKO_DRIVE_") + l; }
void drive_reset() {}
bool parse_size(const char*, uint64_t*) { return false; }
int name_resolve(const char* name, resolved* out) { out->dirfd = AT_FDCWD; out->leaf = name; out->drive = 0; return 0; }
void resolved_close(resolved*) {}
int64_t folder_used(const drive_info&) { return -1; }
uint32_t DosQueryFSInfo(uint32_t, uint32_t, void*, uint32_t) { return 15; }
uint32_t DosError(uint32_t) { return 0; }
uint32_t DosQueryCurrentDisk(uint32_t* d, uint32_t* l) { *d = 0; if (l) *l = 0; return 0; }
uint32_t DosQueryCurrentDir(uint32_t, char* b, uint32_t*) { b[0] = 0; return 0; }
uint32_t DosSetDefaultDisk(uint32_t) { return 15; }
uint32_t DosSetCurrentDir(const char*) { return 15; }
char* current_dir_full(char*, uint32_t) { return nullptr; }
}
