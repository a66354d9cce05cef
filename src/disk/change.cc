// PLACEHOLDER: being written.
#include "disk/change.h"
namespace pako::disk {
void new_diskette(int) {}
}
