// pako_faulty: pako with failing system calls, for the fault tests.
//   PAKO_FAULTS=read@3=EIO,fsync=ENOSPC pako_faulty ARGS...
// The rules are those of platform/fault.h; bad rules end the run with status 125.
#include <stdio.h>

#include "platform/fault.h"
#include "platform/process.h"
#include "run/driver.h"

int main(int argc, char** argv) {
  const char* rules = pako::platform::env_get("PAKO_FAULTS");
  if (rules && !pako::platform::fault_install(rules)) {
    fprintf(stderr, "pako_faulty: bad PAKO_FAULTS rules: %s\n", rules);
    return 125;
  }
  pako::run::pako_main(argc, argv);
}
