#include <string.h>

#include "platform/console.h"
#include "platform/process.h"
#include "run/driver.h"

#ifndef PAKO_VERSION
#error "the build sets PAKO_VERSION from the project's version"
#endif

namespace pako::run {

void answer_help_or_version(const char* arg) {
  if (strcmp(arg, "--version") == 0) {
    platform::con_line("pako " PAKO_VERSION);
    platform::proc_exit(0);
  }
  if (strcmp(arg, "--help") != 0) return;
  static const char* const kLines[] = {
      "Drives: PAKO_DRIVE_<L> names the directory that is drive <L>: (a mount",
      "point for removable media, or a block device whose file system is",
      "mounted). With PAKO_DRIVE_<L>_SIZE (1440K, 2M, 1474560) that directory",
      "is a folder volume of that capacity instead. Example:",
      "  PAKO_DRIVE_A=/media/stick pako /P '*.zip' A:",
      "Also: /N lists the arrangement (volume, bytes and name of each file) and",
      "does nothing else.",
      "Here PAKOCMD is set like any variable: export PAKOCMD='/P /H 30' in the",
      "shell, or in its profile to keep it.",
      "",
      "The manual: man pako",
  };
  banner_print();
  usage_print();
  for (const char* line : kLines) platform::con_line(line);
  platform::proc_exit(0);
}

}  // namespace pako::run
