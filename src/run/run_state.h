// A run: what it was told and what it knows, made once in pako_main and
// handed to the steps that use it (each step takes only the parts it uses).
#pragma once

#include "base/account.h"
#include "base/file_table.h"
#include "base/settings.h"
#include "place/planner.h"
#include "volume/drives.h"
#include "volume/keep.h"

namespace pako::run {

struct run_state {
  run_state() {
    // What the run still needs is never removed as a left-over.
    drives.set_needed([this](const platform::file_identity& id) { return keep.needed(id); });
  }
  run_state(const run_state&) = delete;
  run_state& operator=(const run_state&) = delete;

  base::settings settings;    // what PAKOCMD and the command line say
  base::limits limits;        // PAKO_MAX_FILE_SIZE, PAKO_MAX_FILES
  volume::drives drives;      // PAKO_DRIVE_<L>: names resolve through them
  base::file_table table;     // the files to copy
  volume::keep keep{table, drives};  // what must not be overwritten or wiped
  base::account account;      // the files not copied, and why
  place::generator rng;       // seeds the search under /H
  char target = 0;            // the target drive's letter, once the last argument is read
};

}  // namespace pako::run
