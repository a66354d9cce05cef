// The switches of a run, in one table: PAKOCMD (options.cc) and the
// command line (arguments.cc) read it, and the usage and help texts print
// it. A new switch is a line here, a field in base/settings.h if it is a
// flag, and its line in the manual.
#pragma once

#include <stddef.h>

#include "base/settings.h"

namespace pako::run {

struct switch_info {
  char letter;  // upper case: PAKOCMD takes it so, the command line in either case
  // What follows it: nothing, /H's seconds (which stay to be examined as
  // a file name on the command line), or the log's name.
  enum value_kind { NO_VALUE, SECONDS, LOG_NAME } value;
  bool base::settings::*flag;  // what it switches on; nullptr: the log opens
  // Its lines ("\n" between them): in the usage text when in_usage, else
  // in the help's paragraph about it.
  const char* help;
  bool in_usage;
};

// The switch of this letter (exactly, upper case), or nullptr.
const switch_info* find_switch(char letter);

// The usage text's switch lines, "Options: " before the first; and a
// switch's help paragraph, `first` before its first line.
void print_switch_usage();
void print_switch_help(char letter, const char* first);

}  // namespace pako::run
