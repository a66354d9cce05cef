#include "run/driver.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/fatal.h"
#include "base/log.h"
#include "base/shown.h"
#include "copy/commit.h"
#include "copy/copier.h"
#include "disk/change.h"
#include "place/listing.h"
#include "place/planner.h"
#include "place/probe.h"
#include "place/select.h"
#include "platform/console.h"
#include "platform/heap.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "run/loading.h"
#include "run/log_place.h"
#include "run/options.h"
#include "run/run_state.h"
#include "run/scan.h"
#include "run/switches.h"
#include "volume/drive.h"
#include "volume/in_drive.h"
#include "volume/lock.h"
#include "volume/names.h"
#include "volume/wildcards.h"

namespace pako::run {

using base::fatal;

void banner_print() {
  platform::con_printf("PAKO V%d: packs files onto the fewest diskettes\n", 3);
}

void usage_print() {
  static const char* const kLines[] = {
      "PAKO copies selected files onto diskettes so that",
      "they would take up the least number of diskettes.\n",
      "Usage:   PAKO  [options] wildcard_file_specs  destination_drive",
  };
  static const char* const kAfter[] = {
      "Example: PAKO *.* C:\\NEW\\*.ZOO D:\\*.ZIP A:",
      "Options can also be specified via PAKOCMD environment variable",
      "Example: SET PAKOCMD=/P /H 30",
      "The SET command can be put in CONFIG.SYS\n",
  };
  for (const char* line : kLines) platform::con_line(line);
  print_switch_usage();
  for (const char* line : kAfter) platform::con_line(line);
}

void usage() {
  usage_print();
  platform::proc_exit(base::EXIT_USAGE);
}

namespace {

// What a run works with once it has started, beside the run itself.
struct session {
  explicit session(run_state& r)
      : run(r),
        copying{r.table, r.keep, r.drives, r.settings.opt_verify, r.settings.opt_move,
                r.settings.opt_folders},
        select(r.table, r.limits) {}
  run_state& run;
  copy::copy_context copying;
  volume::drive* target = nullptr;     // the drive copied onto
  char* buffers[2] = {};               // the copier's transfer buffers
  copy::channel_record* channel = nullptr;
  place::plan_record plan;             // under /H
  place::selector select;
  // Under /M /S: per directory of the table, whether the run moved
  // something out of it (a file, a directory in it, or itself made).
  std::vector<char> moved_from;
  // The copies on the volume in the drive that wait for its commit, in the
  // order the volume keeps them. Main thread, or the writer thread while
  // it commits before a write-error prompt.
  std::vector<copy::copy_result> waiting;
  // The volume's commit found no room for a copy: the volume is spent and
  // the next file goes onto the next one. Main thread (or the writer, as
  // `waiting`).
  bool spent = false;
};

// The end of a volume: what waits on it is flushed and takes its names;
// only then does /M delete the sources of what is now on the medium. Before
// every change, at the end of the run, before a write-error prompt,
// whenever the group is full (drive.h), and after every copy on a volume
// that does not commit in groups.
// Returns whether a copy did not make it (its room on the volume is free
// again).
void moved_out_of(session& s, uint32_t dir) {
  if (dir == base::NO_DIR) return;
  s.moved_from.resize(s.run.table.dirs.size(), 0);
  s.moved_from[dir] = 1;
}

// /M /S, once every file is dealt with: the source directories the run
// emptied go, deepest first, the named ones too, as mv would leave it; one
// that still holds something (a file too large, one left for an error, a
// link passed over) stays, and so do those above it.
void remove_emptied_dirs(session& s) {
  const base::file_table& table = s.run.table;
  s.moved_from.resize(table.dirs.size(), 0);
  // A directory comes after its parent in the table.
  for (uint32_t d = static_cast<uint32_t>(table.dirs.size()); d-- > 0;) {
    const base::dir_entry& e = table.dirs[d];
    if (e.target || !s.moved_from[d]) continue;
    if (volume::name_remove_empty_dir(s.run.drives, table.dir_path(d).c_str()) == 0 &&
        e.parent != base::NO_DIR)
      s.moved_from[e.parent] = 1;
  }
}

bool volume_end(session& s) {
  if (s.waiting.empty() && !(s.target && s.target->has_touched())) return false;
  copy::commit_volume(*s.target, s.copying, &s.waiting);
  bool failed = false;
  for (const copy::copy_result& copied : s.waiting) {
    std::string why;
    if (copied.outcome == copy::copy_outcome::VOLUME_SPENT) {
      // No room for it at the commit after all: it goes to the next volume.
      s.run.table.unretire(copied.index, copied.name_first);
      place::returned(s.select, copied.index);
      s.spent = true;
      failed = true;
    } else if (copied.outcome != copy::copy_outcome::COPIED) {
      s.run.account.not_copied(copied.name, copied.failure);
      failed = true;
    } else if (!copied.unverified.empty()) {
      // /V could not read it from the medium: it does not count as
      // verified, and /M keeps its source.
      s.run.account.not_verified(copied.name, copied.unverified +
                                                  (s.run.settings.opt_move ? "; the source was kept" : ""));
    } else if (s.run.settings.opt_move) {
      switch (copy::source_remove(copied, s.run.drives, &why)) {
        case copy::source_removal::REMOVED: moved_out_of(s, s.run.table.dir(copied.index)); break;
        case copy::source_removal::CHANGED: s.run.account.not_copied(copied.name, why); break;
        case copy::source_removal::FAILED: s.run.account.not_removed(copied.name, why); break;
      }
    }
  }
  s.waiting.clear();
  return failed;
}

// Under /H every volume after a change must be blank and hold what the
// first held: the plan counts on it. Changes until one does.
void next_volume(session& s) {
  const base::settings& settings = s.run.settings;
  // A copy that did not make it leaves room the next files may fit in,
  // unless the volume had no room for it.
  if (volume_end(s) && !s.spent && !settings.opt_harder) return;
  s.spent = false;
  place::volume_changed(s.select);
  for (;;) {
    disk::new_diskette(true, *s.target, settings, s.run.keep);
    if (!settings.opt_harder) return;
    place::probe_result probe = place::probe_diskette(*s.target, s.run.limits);
    if (probe.read_only) {
      volume::say_volume_spent(s.target->letter(), EROFS);
      continue;
    }
    if (probe.in_drive && probe.blank_flag && probe.free_bytes >= s.plan.blank_capacity) return;
    platform::con_line("/H requires blank diskettes.");
  }
}

// Copies the entry; under /M its source goes once the volume's commit has
// put the copy on the medium.
void copy_entry(session& s, uint32_t index) {
  base::file_table& table = s.run.table;
  const bool dir = table.is_dir(index);
  copy::copy_result copied = dir ? copy::make_directory(*s.target, s.copying, index)
                                 : copy::copyfile(*s.channel, *s.target, s.copying, index);
  switch (copied.outcome) {
    case copy::copy_outcome::NOT_HERE:
      place::pass_over(s.select, index);
      return;
    case copy::copy_outcome::VOLUME_SPENT:
      // The entry is handed out again on the next volume.
      if (s.select.plan) place::plan_hand_back(s.plan);
      next_volume(s);
      return;
    case copy::copy_outcome::COPIED:
      place::placed(s.select, index);
      // Retired below: what puts it back should its commit find no room.
      copied.name_first = table.name(index)[0];
      if (!dir) s.waiting.push_back(std::move(copied));
      else if (s.run.settings.opt_move) moved_out_of(s, table.dir(index));
      break;
    case copy::copy_outcome::SKIPPED:
      s.run.account.not_copied(table.path(index), copied.failure);
      break;
    case copy::copy_outcome::READ_FAILED:
      // What this volume holds so far is kept.
      volume_end(s);
      fatal("Error copying %s", base::shown_name(table.path(index).c_str()).c_str());
  }
  table.retire(index);
  if (s.target->group_full() || !s.target->commits_in_groups()) volume_end(s);
}

// Every remaining file, one after another, asking for diskettes as needed.
void main_loop(session& s) {
  base::file_table& table = s.run.table;
  for (;;) {
    // The volume had no room for a copy at its commit: the next one.
    if (s.spent) {
      next_volume(s);
      continue;
    }
    // A volume swapped without being asked for: what waits on it is
    // committed there first, and the next file goes onto the new one.
    if (!s.waiting.empty() && s.target->swapped()) volume_end(s);
    place::selection next = table.files_left == 0 ? place::selection::plan_done()
                                                  : place::select_file(*s.target, s.select);
    // The last files were too large for any volume: nothing to wait for.
    if (next.kind == place::selection::NEW_DISKETTE && table.files_left != 0) {
      next_volume(s);
      continue;
    }
    if (next.kind != place::selection::COPY_FILE) {
      // The end, once what waits is on the volume (a copy it had no room
      // for comes back).
      volume_end(s);
      if (s.spent) continue;
      break;
    }
    copy_entry(s, next.index);
  }
}

// Under /H: the first volume must be blank, and the plan is made for it.
void prepare_plan(session& s, const place::probe_result& first) {
  place::require_blank(first, s.plan, s.run.table);
  if (s.plan.blank_capacity > 0)
    place::plan_arrangement(s.plan, s.run.table, s.run.settings.harder_seconds, s.run.rng);
  s.select.plan = &s.plan;
}

// /N: the arrangement the run would make, nothing done. Under /W the first
// volume counts as wiped, and every later one as blank and of its size.
void list_run(session& s) {
  volume::drive& target = *s.target;
  place::probe_result wiped = place::probe_as_wiped(target, s.run.limits);
  if (!wiped.in_drive)
    fatal("No diskette in drive %c: /N lists the arrangement for the one in the drive",
          target.letter());
  place::probe_result first =
      s.run.settings.opt_wipe ? wiped : place::probe_diskette(target, s.run.limits);
  if (s.run.settings.opt_harder) prepare_plan(s, first);
  place::list_arrangement(first, wiped.free_bytes, s.run.settings.opt_wipe ? nullptr : &target,
                          s.select);
}

// Ends the process: every file accounted for, the log complete.
[[noreturn]] void finish(const run_state& run) {
  bool missing = run.account.report();
  // A log that lost lines is no record of the run: not a success.
  if (!base::log_finish()) platform::proc_exit(base::EXIT_FATAL);
  platform::proc_exit(missing ? base::EXIT_NOT_ALL_COPIED : 0);
}

}  // namespace

void pako_main(int argc, char** argv) {
  run_state run;
  run.drives.load_environment();
  // Patterns the shell left alone are expanded here, before anything else.
  // Under /S a pattern matches directories too.
  const bool folders =
      env_names_switch('S') || (argc > 2 && args_name_switch(run.drives, argc, argv, 'S'));
  std::vector<std::string> expanded = volume::expand_arguments(run.drives, argc, argv, folders);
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
  if (drive[0] == '\0' || drive[1] != ':') fatal("Last parameter must be a driver letter");

  parse_limits(run.limits);
  const char letter = ascii_upper(drive[0]);
  run.target = letter;
  volume::lock_drive(run.drives, letter);
  parse_env_options(run);
  uint32_t count = load_file_info(run, argc, argv);

  session s(run);
  if (run.settings.opt_list) {
    if (count > 0) s.target = &place::require_drive(run.drives, letter);
    if (s.target) list_run(s);
    finish(run);
  }
  s.buffers[0] = static_cast<char*>(platform::mem_alloc(copy::CHUNK_SIZE));
  s.buffers[1] = static_cast<char*>(platform::mem_alloc(copy::CHUNK_SIZE));
  if (!s.buffers[0] || !s.buffers[1]) fatal("Cannot allocate buffer");

  // A drive that does not exist ends the run before anything waits for it.
  if (count > 0 || run.settings.opt_harder || run.settings.opt_wipe) {
    s.target = &place::require_drive(run.drives, letter);
    // Copies a killed run left half-made on the volume.
    s.target->sweep_left_overs();
    refuse_log_on_volume(*s.target);
  }

  // Room for the descriptors of a group's unnamed copies, while one
  // thread runs.
  platform::descriptors_reserve(static_cast<unsigned>(volume::drive::unnamed_budget()) + 64);
  run.keep.note_sources();
  s.channel = copy::copier_start(s.buffers);
  copy::copier_on_volume_end(*s.channel, [&s] { volume_end(s); });
  // /W makes every volume blank, the first included: wiped, then tested.
  if (run.settings.opt_wipe) disk::new_diskette(false, *s.target, run.settings, run.keep);
  if (run.settings.opt_harder) prepare_plan(s, place::probe_diskette(*s.target, run.limits));

  if (s.target) main_loop(s);
  if (run.settings.opt_move && run.settings.opt_folders) remove_emptied_dirs(s);

  platform::mem_free(s.buffers[0]);
  platform::mem_free(s.buffers[1]);
  finish(run);
}

}  // namespace pako::run
