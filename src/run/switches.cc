#include "run/switches.h"

#include <string.h>

#include <string>

#include "platform/console.h"

namespace pako::run {
namespace {

using base::settings;

// In the order the usage text gives them.
const switch_info SWITCHES[] = {
    {'P', switch_info::NO_VALUE, &settings::opt_prompt,
     "/P    Prompt. Stops drive for diskette changes", true},
    {'M', switch_info::NO_VALUE, &settings::opt_move,
     "/M    Move file. Deletes file afer successful copy", true},
    {'L', switch_info::LOG_NAME, nullptr, "/L file  Logs progress to filename", true},
    {'H', switch_info::SECONDS, &settings::opt_harder,
     "/H secs  Try Harder:Uses advanced algorithm to limit diskettes\n"
     "         secs defaults to 15 seconds of processing.",
     true},
    {'W', switch_info::NO_VALUE, &settings::opt_wipe,
     "/W    Wipes (erases all files) on target diskette", true},
    {'N', switch_info::NO_VALUE, &settings::opt_list,
     "/N lists the arrangement (volume, bytes and name of each file) and\n"
     "does nothing else.",
     false},
    {'V', switch_info::NO_VALUE, &settings::opt_verify,
     "/V (V in PAKOCMD) verifies: each copy is read back from the volume and\n"
     "compared with what was written before it counts; one that differs is\n"
     "removed and listed as not copied, and /M keeps its source.",
     false},
    {'S', switch_info::NO_VALUE, &settings::opt_folders,
     "/S (S in PAKOCMD) takes each directory named with everything in it: a\n"
     "file goes onto a volume at its path from the directory's parent on,\n"
     "and /H keeps each folder on one volume where that costs no volume.",
     false},
};

// Each line of `text` as a console line: `first` before the first, `next`
// before the others, and "\n" more after the last when `gap`.
void print_lines(const char* text, const char* first, const char* next, bool gap) {
  const char* prefix = first;
  for (const char* line = text;;) {
    const char* end = strchr(line, '\n');
    std::string shown = prefix + std::string(line, end ? static_cast<size_t>(end - line) : strlen(line));
    if (!end && gap) shown += "\n";
    platform::con_line(shown.c_str());
    if (!end) return;
    line = end + 1;
    prefix = next;
  }
}

}  // namespace

const switch_info* find_switch(char letter) {
  for (const switch_info& s : SWITCHES)
    if (s.letter == letter) return &s;
  return nullptr;
}

void print_switch_usage() {
  const switch_info* last = nullptr;
  for (const switch_info& s : SWITCHES)
    if (s.in_usage) last = &s;
  const char* prefix = "Options: ";
  for (const switch_info& s : SWITCHES) {
    if (!s.in_usage) continue;
    print_lines(s.help, prefix, "         ", &s == last);
    prefix = "         ";
  }
}

void print_switch_help(char letter, const char* first) {
  if (const switch_info* s = find_switch(letter)) print_lines(s->help, first, "", false);
}

}  // namespace pako::run
