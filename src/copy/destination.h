// What stands under a copy's name on the volume, and whether the copy may
// replace it: never the source itself, the open log, a source still to be
// copied, or another source's copy made in this run. Each refusal is said
// on the console and in the log, and its reason noted in the result.
#pragma once

#include <string>

#include "copy/copy_result.h"
#include "platform/files.h"

namespace pako::copy {

// What the copy of one file is told about its destination.
struct destination {
  const copy_context& ctx;
  volume::drive& target;
  copy_result& file;  // its index, source, name and "A:NAME"
  std::string leaf;   // NAME
  std::string dir;    // the directory it is in below the root ("" for the root)

  // Whether the destination may be replaced before the copy begins, with
  // `existing` what stands under its name (ino 0: nothing). When it may
  // not, the outcome and the line are the result's: NOT_HERE where the
  // name is another file's copy of this run (it waits for another volume),
  // SKIPPED otherwise.
  bool free(const platform::file_identity& existing);
  // Whether the copy may replace `existing` at its commit.
  bool may_replace(const platform::file_identity& existing);
  // The line of a file that waits for another volume.
  void not_here(const char* why);
};

// The line of a file whose copy cannot be made, on the console and in the
// log; the reason goes to the end-of-run list.
void cannot_open(copy_result& file, const std::string& why);

// Why a copy stands no longer: it is another file's copy, made in this run.
constexpr const char* ANOTHER_COPY = "the destination is another file's copy, made in this run";

}  // namespace pako::copy
