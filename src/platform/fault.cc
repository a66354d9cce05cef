// PLACEHOLDER: being written.
#include "platform/fault.h"
namespace pako::platform {
bool fault_install(const char*) { return false; }
void fault_clear() {}
}
