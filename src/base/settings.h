// The option settings of a run: what PAKOCMD and the command line say
// (run/options.h). Written on the main thread during start-up; read-only
// from the start of the writer thread on.
#pragma once

#include <stdint.h>

#include "base/log.h"

namespace pako::base {

constexpr int ENV_VALUE_MAX = 255;  // characters of PAKOCMD

struct settings {
  bool opt_prompt = false;  // /P: prompt at each diskette change
  bool opt_move = false;    // /M: delete each source after its copy
  bool opt_wipe = false;    // /W: erase each target diskette first
  bool opt_harder = false;  // /H: plan the arrangement first
  bool opt_list = false;    // /N: list the arrangement, copy nothing
  bool opt_verify = false;  // /V: read every copy back before it counts
  bool opt_folders = false; // /S: directories are taken with what they hold
  // /H's budget as given, the last value read; the planner takes one below
  // 1 as its default.
  int32_t harder_seconds = 15;
  // The log named last (the open log's name once it is opened).
  char log_name[LOG_NAME_MAX + 1] = {};
};

}  // namespace pako::base
