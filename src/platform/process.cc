// PLACEHOLDER: being written.
#include "platform/process.h"
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
namespace pako::platform {
const char* env_get(const char* n) { return getenv(n); }
void proc_exit(int s) { fflush(nullptr); _exit(s); }
const char* shell_command() { return "/bin/sh"; }
const char* shell_label() { return "Linux"; }
int run_shell() { return -1; }
}
