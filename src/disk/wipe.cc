// PLACEHOLDER: being written.
#include "disk/wipe.h"
namespace pako::disk {
void wipe_diskette() {}
void wipe_dir(const char*) {}
}
