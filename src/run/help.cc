#include <string.h>

#include <initializer_list>

#include "platform/console.h"
#include "platform/process.h"
#include "run/driver.h"
#include "run/switches.h"

#ifndef PAKO_VERSION
#error "the build sets PAKO_VERSION from the project's version"
#endif

namespace pako::run {

namespace {

bool one_of(const char* arg, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (strcmp(arg, w) == 0) return true;
  return false;
}

}  // namespace

void answer_help_or_version(int argc, char** argv) {
  // Beside other arguments these are names like any other.
  if (argc != 2) return;
  if (!one_of(argv[1], {"--help", "-h", "-?", "/?"})) {
    if (!one_of(argv[1], {"--version", "-V"})) return;
    platform::con_line("pako " PAKO_VERSION);
    platform::proc_exit(0);
  }
  static const char* const kDrives[] = {
      "Drives: PAKO_DRIVE_<L> names the directory that is drive <L>: (a mount",
      "point for removable media, or a block device whose file system is",
      "mounted). With PAKO_DRIVE_<L>_SIZE (1440K, 2M, 1474560) that directory",
      "is a folder volume of that capacity instead. Example:",
      "  PAKO_DRIVE_A=/media/stick pako /P '*.zip' A:",
  };
  static const char* const kEnvironment[] = {
      "Here PAKOCMD is set like any variable: export PAKOCMD='/P /H 30' in the",
      "shell, or in its profile to keep it.",
      "",
  };
  banner_print();
  usage_print();
  for (const char* line : kDrives) platform::con_line(line);
  print_switch_help('N', "Also: ");
  for (const char* line : kEnvironment) platform::con_line(line);
  print_switch_help('V', "");
  print_switch_help('S', "");
  platform::con_line("A target with a path (A:\\backup) puts everything under that directory.");
  platform::con_line("");
  platform::con_line("The manual: man pako");
  platform::proc_exit(0);
}

}  // namespace pako::run
