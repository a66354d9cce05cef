// What the argument walk of load_file_info builds as it goes: the totals,
// which file each entry is, and the admission of a file, whether named or
// found in a tree under /S (tree_sources.cc).
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/log.h"
#include "run/run_state.h"
#include "volume/source_tree.h"

namespace pako::run {

struct loading {
  explicit loading(run_state& r) : run(r) {}
  run_state& run;
  uint64_t total = 0;  // 64 bits, so the totals line stays true above 4 GiB
  uint32_t files = 0;  // entries that are files (not directories to make)
  std::vector<platform::file_id> ids;  // of each entry, to know the log
  // A file met twice (two arguments, two patterns, a directory named again)
  // is one entry, the first: under /M a second copy would find its source
  // gone. Two names of one file (hard links) in one tree are two. Per file,
  // the walk it was met in (0: named directly).
  std::map<std::pair<uint64_t, uint64_t>, uint32_t> met;
  uint32_t walk = 0;  // the tree being walked, from 1
  uint32_t target_dir = base::NO_DIR;  // the target's last directory
  volume::drive_itself itself;         // the target drive, in a tree
  volume::walked_dirs walked;

  // Enters a file of `length` bytes (the limits checked by the caller) as
  // `name` in `dir` of this kind, unless it was met before (false). Ends the
  // run past PAKO_MAX_FILES or out of memory.
  bool admit(const char* name, const platform::file_identity& id, uint64_t length, uint32_t dir,
             uint8_t kind);
};

// Under /S: when `arg` names a directory, walks it into the table and
// returns true; false when it names no directory (a file, or nothing).
bool load_tree(loading& load, const char* arg);

// Notes the target's path (what follows "X:" in the drive argument) as the
// table's directories; ends the run when it cannot be a path on a drive.
void load_target(loading& load, const char* drive_arg);

// Whether the command line names the switch `letter` (upper case): read as
// load_file_info reads it, /L taking its value.
bool args_name_switch(const volume::drives& d, int argc, char** argv, char letter);

}  // namespace pako::run
