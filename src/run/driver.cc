#include "run/driver.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/account.h"
#include "base/fatal.h"
#include "base/keep.h"
#include "base/file_table.h"
#include "base/settings.h"
#include "base/shown.h"
#include "copy/copier.h"
#include "disk/change.h"
#include "place/listing.h"
#include "place/planner.h"
#include "place/probe.h"
#include "place/select.h"
#include "platform/args.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/heap.h"
#include "platform/lock.h"
#include "platform/volume.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "run/log_place.h"
#include "run/options.h"
#include "run/scan.h"

namespace pako::run {

using base::fatal;
using base::file_table;
using base::settings;

void banner_print() {
  platform::con_printf("PAKO V%d: packs files onto the fewest diskettes\n", 3);
}

void usage_print() {
  static const char* const kLines[] = {
      "PAKO copies selected files onto diskettes so that",
      "they would take up the least number of diskettes.\n",
      "Usage:   PAKO  [options] wildcard_file_specs  destination_drive",
      "Options: /P    Prompt. Stops drive for diskette changes",
      "         /M    Move file. Deletes file afer successful copy",
      "         /L file  Logs progress to filename",
      "         /H secs  Try Harder:Uses advanced algorithm to limit diskettes",
      "                  secs defaults to 15 seconds of processing.",
      "         /W    Wipes (erases all files) on target diskette\n",
      "Example: PAKO *.* C:\\NEW\\*.ZOO D:\\*.ZIP A:",
      "Options can also be specified via PAKOCMD environment variable",
      "Example: SET PAKOCMD=/P /H 30",
      "The SET command can be put in CONFIG.SYS\n",
  };
  for (const char* line : kLines) platform::con_line(line);
}

void usage() {
  usage_print();
  platform::proc_exit(base::EXIT_USAGE);
}

namespace {

// What a run knows once it has started, handed to the steps that use it.
struct run_state {
  platform::volume* target = nullptr;  // the drive copied onto
  char* buffers[2] = {};               // the copier's transfer buffers
  copy::channel_record* channel = nullptr;
  place::plan_record plan;             // under /H
  place::selector select;
  // The copies on the volume in the drive that wait for its commit, in the
  // order the volume keeps them. Main thread, or the writer thread while
  // it commits before a write-error prompt.
  std::vector<copy::copy_result> waiting;
};

// The end of a volume: what waits on it is flushed and takes its names;
// only then does /M delete the sources of what is now on the medium. Before
// every change, at the end of the run, before a write-error prompt,
// whenever the group is full (volume.h), and after every copy on a volume that
// does not commit in groups.
// Returns whether a copy did not make it (its room on the volume is free
// again).
bool volume_end(run_state& run) {
  if (run.waiting.empty()) return false;
  copy::commit_volume(*run.target, &run.waiting);
  bool failed = false;
  for (const copy::copy_result& copied : run.waiting) {
    std::string why;
    if (copied.outcome != 0) {
      base::account_not_copied(copied.name, copied.failure);
      failed = true;
    } else if (settings.opt_move && copy::source_remove(copied, &why) != 0) {
      base::account_not_copied(copied.name, why);
    }
  }
  run.waiting.clear();
  return failed;
}

// Why no lock file could be had; the variable named when it chose the place.
std::string lock_dir_reason(int error) {
  const char* own = platform::lock_dir_own();
  if (!own) return strerror(error);
  std::string dir = base::shown_name(own);
  if (error == EINVAL) return "PAKO_LOCK_DIR must be an absolute path, not " + dir;
  return "PAKO_LOCK_DIR " + dir + ": " + strerror(error);
}

// One run per drive: a second run on the same drive (another terminal, a
// cron job) would write the same volume, its chunks among ours. Taken
// before anything is written, the log included; held to the end.
void lock_drive(char letter) {
  platform::volume* v = platform::volume_of_drive(letter);
  if (!v) return;  // require_drive tells what is wrong
  int holder = 0;
  int rc = platform::lock_take(v->lock_key(), &holder);
  // And the volume in it, however another run names it.
  if (rc == 0) {
    platform::volume_id id;
    std::string shared;
    if (v->readable(&id) == 0) rc = platform::lock_volume(v->volume_key(id, &shared), shared, &holder);
  }
  if (rc == 0) return;
  std::string message = std::string("Drive ") + letter + ": ";
  if (rc == EWOULDBLOCK) {
    message += "is in use by another PAKO run";
    if (holder > 0) message += " (pid " + std::to_string(holder) + ")";
  } else {
    message += "cannot be locked against a second run: " + lock_dir_reason(rc);
  }
  fatal(message.c_str());
}

// Under /H every volume after a change must be blank and hold what the
// first held: the plan counts on it. Changes until one does.
void next_volume(run_state& run) {
  // A copy that did not make it leaves room the next files may fit in.
  if (volume_end(run) && !settings.opt_harder) return;
  place::volume_changed(run.select);
  for (;;) {
    disk::new_diskette(1, *run.target);
    if (!settings.opt_harder) return;
    place::probe_result probe = place::probe_diskette(*run.target);
    if (probe.read_only) {
      place::say_volume_spent(run.target->letter(), EROFS);
      continue;
    }
    if (probe.blank_flag && probe.free_bytes >= run.plan.blank_capacity) return;
    platform::con_line("/H requires blank diskettes.");
  }
}

// Copies the entry; under /M its source goes once the volume's commit has
// put the copy on the medium.
void copy_entry(run_state& run, int32_t index) {
  const char* name = file_table.file_name[index];
  copy::copy_result copied = copy::copyfile(*run.channel, *run.target, index);
  if (copied.outcome == copy::COPY_NOT_HERE) {
    place::pass_over(run.select, static_cast<uint32_t>(index));
    return;
  }
  if (copied.outcome == copy::COPY_VOLUME_SPENT) {
    // The entry is handed out again on the next volume.
    if (run.select.plan) place::plan_hand_back(run.plan);
    next_volume(run);
    return;
  }
  if (copied.outcome == 0) {
    run.waiting.push_back(std::move(copied));
  } else if (copied.outcome == copy::COPY_SKIPPED) {
    base::account_not_copied(index, copied.failure);
  } else {
    // What this volume holds so far is kept.
    volume_end(run);
    fatal(("Error copying " + base::shown_name(name)).c_str());
  }
  base::entry_retire(index);
  if (run.target->group_full() || !run.target->commits_in_groups())
    volume_end(run);
}

// Every remaining file, one after another, asking for diskettes as needed.
void main_loop(run_state& run) {
  while (file_table.files_left != 0) {
    // A volume swapped without being asked for: what waits on it is
    // committed there first, and the next file goes onto the new one.
    if (!run.waiting.empty() && run.target->swapped()) volume_end(run);
    int32_t index = place::select_file(*run.target, run.select);
    if (index == place::SELECT_NEW_DISKETTE) {
      // The last files were too large for any volume: nothing to wait for.
      if (file_table.files_left == 0) break;
      next_volume(run);
      continue;
    }
    if (index == place::SELECT_PLAN_DONE) break;
    copy_entry(run, index);
  }
  volume_end(run);
}

// Under /H: the first volume must be blank, and the plan is made for it.
void prepare_plan(run_state& run, const place::probe_result& first) {
  place::require_blank(first, run.plan);
  if (run.plan.blank_capacity > 0) place::plan_arrangement(run.plan);
  run.select.plan = &run.plan;
}

// /N: the arrangement the run would make, nothing done. Under /W the first
// volume counts as wiped, and every later one as blank and of its size.
void list_run(run_state& run) {
  platform::volume& target = *run.target;
  place::probe_result wiped = place::probe_as_wiped(target);
  if (wiped.free_bytes < 0) {
    char message[120];
    snprintf(message, sizeof message,
             "No diskette in drive %c: /N lists the arrangement for the one in the drive",
             target.letter());
    fatal(message);
  }
  place::probe_result first = settings.opt_wipe ? wiped : place::probe_diskette(target);
  if (settings.opt_harder) prepare_plan(run, first);
  place::list_arrangement(first, static_cast<uint64_t>(wiped.free_bytes), run.select);
}

// Ends the process: every file accounted for, the log complete.
[[noreturn]] void finish() {
  bool missing = base::account_report();
  // A log that lost lines is no record of the run: not a success.
  if (!base::log_finish()) platform::proc_exit(base::EXIT_FATAL);
  platform::proc_exit(missing ? base::EXIT_NOT_ALL_COPIED : 0);
}

}  // namespace

void pako_main(int argc, char** argv) {
  // Patterns the shell left alone are expanded here, before anything else.
  std::vector<std::string> expanded = platform::expand_arguments(argc, argv);
  std::vector<char*> args;
  for (auto& a : expanded) args.push_back(a.data());
  args.push_back(nullptr);
  argc = static_cast<int>(expanded.size());
  argv = args.data();

  platform::console_init();
  if (argc == 2) answer_help_or_version(argv[1]);
  platform::signals_init();
  banner_print();
  if (argc < 2) usage();
  const char* drive = argv[argc - 1];
  if (drive[0] == '\0' || drive[1] != ':')
    fatal("Last parameter must be a driver letter");

  parse_limits();
  lock_drive(ascii_upper(drive[0]));
  parse_env_options();
  uint32_t count = load_file_info(argc, argv);
  file_table.file_count = count;
  file_table.files_left = count;
  base::keep_guard_sources();

  run_state run;
  if (settings.opt_list) {
    if (count > 0) run.target = &place::require_drive(ascii_upper(drive[0]));
    if (run.target) list_run(run);
    finish();
  }
  run.buffers[0] = static_cast<char*>(platform::mem_alloc(copy::CHUNK_SIZE));
  run.buffers[1] = static_cast<char*>(platform::mem_alloc(copy::CHUNK_SIZE));
  if (!run.buffers[0] || !run.buffers[1]) fatal("Cannot allocate buffer");

  const char letter = ascii_upper(drive[0]);
  // A drive that does not exist ends the run before anything waits for it.
  if (count > 0 || settings.opt_harder || settings.opt_wipe) {
    run.target = &place::require_drive(letter);
    // Copies a killed run left half-made on the volume.
    run.target->sweep_left_overs();
    refuse_log_on_volume(*run.target);
  }

  // Room for the descriptors of a group's unnamed copies, while one
  // thread runs.
  platform::descriptors_reserve(static_cast<unsigned>(platform::volume::unnamed_budget()) + 64);
  run.channel = copy::copier_start(run.buffers);
  copy::copier_on_volume_end(*run.channel, [&run] { volume_end(run); });
  // /W makes every volume blank, the first included: wiped, then tested.
  if (settings.opt_wipe) disk::new_diskette(0, *run.target);
  if (settings.opt_harder) prepare_plan(run, place::probe_diskette(*run.target));

  if (run.target) main_loop(run);

  platform::mem_free(run.buffers[0]);
  platform::mem_free(run.buffers[1]);
  finish();
}

}  // namespace pako::run
