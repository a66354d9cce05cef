// PLACEHOLDER: being written.
#include "copy/copier.h"
namespace pako::copy {
char* copy_buffer[2];
void copier_start() {}
int copyfile(int) { return COPY_SKIPPED; }
}
