#include "run/driver.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/fatal.h"
#include "base/log.h"
#include "base/manifest_text.h"
#include "base/shown.h"
#include "copy/commit.h"
#include "copy/copier.h"
#include "copy/manifest.h"
#include "disk/change.h"
#include "place/listing.h"
#include "place/planner.h"
#include "place/probe.h"
#include "place/select.h"
#include "place/share.h"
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

namespace {
const char USAGE_LINE[] = "Usage:   PAKO  [options] wildcard_file_specs  destination_drive";
}  // namespace

void usage_line_print() { platform::con_line(USAGE_LINE); }

void usage_print() {
  static const char* const kLines[] = {
      "PAKO copies selected files onto diskettes so that",
      "they would take up the least number of diskettes.\n",
      USAGE_LINE,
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
        select(r.table, r.limits, r.account) {
    // Under /V each volume's manifest needs room: every file's line counts
    // as the longest.
    plan.manifest = r.settings.opt_verify;
    for (uint32_t i = 0; i < r.table.count(); i++)
      if (!r.table.is_dir(i))
        select.manifest.line_max = std::max<uint64_t>(
            select.manifest.line_max, base::manifest_line_bytes(r.table.volume_path(i)));
  }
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
  // The volume that received a copy last, for the count of volumes used.
  bool counted = false;
  volume::volume_id counted_volume;
  // /V: whether the volume in the drive gets a manifest (not where the
  // user's own file has its name), and the lines of its copies that its
  // manifest does not hold yet.
  bool manifest_on = false;
  std::vector<std::string> manifest_lines;
};

// How far a volume's end goes: a group's commit (the manifest follows
// where the volume commits in groups: a group is many copies), a pause
// before a write-error prompt (the manifest is written if it can be, and
// tried again later if not), or the last of the volume in the drive.
enum class end_kind { GROUP, PAUSE, LAST };

// The volume in the drive is taken: under /V, whether it gets a manifest,
// and the room the one there needs kept.
void manifest_take(session& s) {
  s.manifest_on = false;
  s.manifest_lines.clear();
  s.select.manifest.on = false;
  if (!s.run.settings.opt_verify) return;
  copy::manifest_found found = copy::manifest_look(*s.target);
  if (found.kind == copy::manifest_found::USERS) {
    platform::con_printf("%c:%s is not a manifest PAKO wrote: left as it is, and none is "
                         "written on this diskette.\n",
                         s.target->letter(), base::MANIFEST_NAME);
    base::log_printf("%c:%s is not a manifest PAKO wrote: left as it is, and none is "
                     "written on this diskette.\n",
                     s.target->letter(), base::MANIFEST_NAME);
    return;
  }
  s.manifest_on = true;
  s.select.manifest.on = true;
  s.select.manifest.existing = found.size;
}

// Writes the lines waiting into the manifest of the volume in the drive.
// At the volume's last a failure is said (console and log) and listed.
void manifest_update(session& s, end_kind how) {
  if (s.manifest_lines.empty()) return;
  if (how == end_kind::GROUP && !s.target->commits_in_groups()) return;
  int rc = copy::manifest_write(*s.target, s.manifest_lines);
  if (rc == 0 || how != end_kind::LAST) {
    if (rc == 0) s.manifest_lines.clear();
    return;
  }
  const std::string name = std::string(1, s.target->letter()) + ":" + base::MANIFEST_NAME;
  const char* why = rc == EEXIST ? "a file of the user's took its name" : strerror(rc);
  platform::con_printf("%s could not be written: %s\n", name.c_str(), why);
  base::log_printf("%s could not be written: %s\n", name.c_str(), why);
  s.run.account.not_copied(name, std::string("the manifest could not be written: ") + why);
  s.manifest_lines.clear();
}

// A copy is on the medium: counted, and its volume with it when it is the
// first there.
void count_copy(session& s, const copy::copy_result& copied) {
  s.run.account.copied(copied.bytes);
  volume::volume_id now;
  if (!s.target->last_taken(&now)) return;
  if (s.counted && volume::same_volume(now, s.counted_volume)) return;
  s.run.account.volume_used();
  s.counted = true;
  s.counted_volume = now;
}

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

bool volume_end(session& s, end_kind how = end_kind::LAST) {
  if (s.waiting.empty() && !(s.target && s.target->has_touched())) {
    manifest_update(s, how);
    return false;
  }
  copy::commit_volume(*s.target, s.copying, &s.waiting);
  for (const copy::copy_result& copied : s.waiting)
    if (s.manifest_on && copied.outcome == copy::copy_outcome::COPIED && !copied.sha256.empty())
      // "A:" and the copy's path from the volume's root, "/" between its parts.
      s.manifest_lines.push_back(base::manifest_line(copied.dest.substr(2), copied.sha256));
  manifest_update(s, how);
  bool failed = false;
  for (const copy::copy_result& copied : s.waiting) {
    std::string why;
    if (copied.outcome == copy::copy_outcome::VOLUME_SPENT) {
      // No room for it at the commit after all: it goes to the next volume.
      s.run.table.unretire(copied.index, copied.name_first);
      place::returned(s.select, copied.index);
      s.spent = true;
      failed = true;
      continue;
    }
    if (copied.outcome != copy::copy_outcome::COPIED) {
      s.run.account.not_copied(copied.name, copied.failure);
      failed = true;
      continue;
    }
    count_copy(s, copied);
    if (!copied.unverified.empty()) {
      // /V could not read it from the medium: it does not count as
      // verified, and /M keeps its source.
      s.run.account.not_verified(
          copied.name, copied.unverified + (s.run.settings.opt_move ? "; the source was kept" : ""));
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

// Under /H: whether the volume holds what the plan puts on it; a line
// (console and log) when it does not.
bool holds_share(session& s, const place::probe_result& volume, const char* as) {
  place::share_fit fit = place::plan_share_fit(s.plan, s.run.table, volume);
  if (fit.fits) return true;
  platform::con_printf("The diskette in drive %c: holds %llu bytes%s; its share of the plan "
                       "takes %llu.\n",
                       s.target->letter(), static_cast<unsigned long long>(fit.room), as,
                       static_cast<unsigned long long>(fit.need));
  base::log_printf("The diskette in drive %c: holds %llu bytes%s; its share of the plan "
                   "takes %llu.\n",
                   s.target->letter(), static_cast<unsigned long long>(fit.room), as,
                   static_cast<unsigned long long>(fit.need));
  return false;
}

// Under /H every volume after a change must be blank (under /W: once
// wiped, whatever its file system keeps for itself) and hold its share of
// the plan, which may be less than the first held. Changes until one does.
// Under /W a volume is measured before it is wiped, and one too small is
// refused unwiped.
void next_volume(session& s) {
  const base::settings& settings = s.run.settings;
  // A copy that did not make it leaves room the next files may fit in,
  // unless the volume had no room for it.
  if (volume_end(s) && !s.spent && !settings.opt_harder) return;
  s.spent = false;
  place::volume_changed(s.select);
  disk::volume_check before_wipe;
  if (settings.opt_harder && settings.opt_wipe)
    before_wipe = [&s](volume::drive& d) {
      place::probe_result wiped = place::probe_as_wiped(d, s.run.limits);
      return wiped.in_drive && holds_share(s, wiped, " once wiped: not wiped");
    };
  for (;;) {
    disk::new_diskette(true, *s.target, settings, s.run.keep, before_wipe);
    if (!settings.opt_harder) break;
    place::probe_result probe = place::probe_diskette(*s.target, s.run.limits);
    if (probe.read_only) {
      volume::say_volume_spent(s.target->letter(), EROFS);
      continue;
    }
    const bool blank = probe.blank_flag || settings.opt_wipe;
    if (probe.in_drive && blank) {
      if (holds_share(s, probe, "")) break;
      continue;
    }
    platform::con_line("/H requires blank diskettes.");
  }
  manifest_take(s);
}

// Copies the entry; under /M its source goes once the volume's commit has
// put the copy on the medium.
void copy_entry(session& s, uint32_t index) {
  base::file_table& table = s.run.table;
  const bool dir = table.is_dir(index);
  // Known of the volume the choice was made for, not of a planned one.
  s.copying.names_apart = !s.select.plan && s.select.names_apart;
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
      // The text's line, then the system's reason.
      const std::string shown = base::shown_name(table.path(index).c_str());
      fatal("Error copying %s\n%s: %s", shown.c_str(), shown.c_str(), strerror(copied.error));
  }
  table.retire(index);
  if (s.target->group_full() || !s.target->commits_in_groups()) volume_end(s, end_kind::GROUP);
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
    if (!s.waiting.empty() && s.target->swapped()) {
      volume_end(s);
      s.target->release();  // the next look takes the new one
      volume::log_medium(*s.target);
      manifest_take(s);
      if (s.spent) continue;
    }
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
  place::require_blank(first, s.plan, s.run.table, s.run.account);
  if (s.plan.blank_capacity > 0)
    place::plan_arrangement(s.plan, s.run.table, s.run.account, s.run.settings.harder_seconds,
                            s.run.rng);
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
  // The manifest's room as the copy would keep it (none there once wiped).
  if (!s.run.settings.opt_wipe) manifest_take(s);
  else s.select.manifest.on = s.run.settings.opt_verify;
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
  platform::console_init();
  answer_help_or_version(argc, argv);
  run_state run;
  run.drives.load_environment();
  // Patterns the shell left alone are expanded here, before anything else.
  // Under /S a pattern matches directories too.
  const bool folders =
      env_names_switch('S') || (argc > 2 && args_name_switch(run.drives, argc, argv, 'S'));
  std::vector<std::string> expanded = volume::expand_arguments(run.drives, argc, argv, folders);
  // The arguments in one block: a pattern's million names cost their bytes,
  // not a string each.
  size_t bytes = 0;
  for (const std::string& a : expanded) bytes += a.size() + 1;
  std::string names;
  names.reserve(bytes);
  std::vector<char*> args;
  args.reserve(expanded.size() + 1);
  for (const std::string& a : expanded) {
    args.push_back(names.data() + names.size());
    names.append(a.c_str(), a.size() + 1);
  }
  args.push_back(nullptr);
  argc = static_cast<int>(expanded.size());
  argv = args.data();
  std::vector<std::string>().swap(expanded);

  platform::signals_init();
  // A signal from here on says so, and what the run had done.
  base::report_interruptions();
  run.account.report_on_signal();
  banner_print();
  if (argc < 2) usage();
  const char* drive = argv[argc - 1];
  if (drive[0] == '\0' || drive[1] != ':') fatal("Last parameter must be a driver letter");
  refuse_unknown_options(run, argc, argv);

  parse_limits(run.limits);
  const char letter = ascii_upper(drive[0]);
  run.target = letter;
  volume::lock_drive(run.drives, letter);
  parse_env_options(run);
  uint32_t count = load_file_info(run, argc, argv);
  // What the load took from the arguments it copied: a pattern's million
  // names are not kept twice for the rest of the run.
  argv = nullptr;
  drive = nullptr;
  std::vector<char*>().swap(args);
  std::string().swap(names);
  platform::mem_give_back();
  // From the totals line on, a fatal error says what the run had done.
  run.account.report_after_fatal();

  session s(run);
  if (run.settings.opt_list) {
    run.account.set_listing();
    if (count > 0) {
      s.target = &place::require_drive(run.drives, letter);
      place::say_if_folder_missing(*s.target, true);
    }
    if (s.target) list_run(s);
    finish(run);
  }
  s.buffers[0] = static_cast<char*>(platform::mem_alloc(copy::CHUNK_SIZE));
  s.buffers[1] = static_cast<char*>(platform::mem_alloc(copy::CHUNK_SIZE));
  if (!s.buffers[0] || !s.buffers[1]) fatal("Cannot allocate buffer");

  // A drive that does not exist ends the run before anything waits for it.
  if (count > 0 || run.settings.opt_harder || run.settings.opt_wipe) {
    s.target = &place::require_drive(run.drives, letter);
    place::say_if_folder_missing(*s.target, run.settings.opt_harder || run.settings.opt_wipe);
    // Copies a killed run left half-made on the volume.
    s.target->sweep_left_overs();
    refuse_log_on_volume(*s.target);
    // Under /W the wipe's change line comes first.
    if (!run.settings.opt_wipe) volume::log_medium(*s.target);
  }

  // Room for the descriptors of a group's unnamed copies, while one
  // thread runs.
  platform::descriptors_reserve(static_cast<unsigned>(volume::drive::unnamed_budget()) + 64);
  run.keep.note_sources();
  s.channel = copy::copier_start(s.buffers);
  copy::copier_on_volume_end(*s.channel, [&s] { volume_end(s, end_kind::PAUSE); });
  // /W makes every volume blank, the first included: wiped, then tested.
  if (run.settings.opt_wipe) disk::new_diskette(false, *s.target, run.settings, run.keep);
  if (s.target) manifest_take(s);
  if (run.settings.opt_harder) {
    place::probe_result first = place::probe_diskette(*s.target, run.limits);
    // Wiped, a volume is blank, whatever its file system keeps for itself.
    if (run.settings.opt_wipe && first.in_drive) first.blank_flag = true;
    prepare_plan(s, first);
  }

  if (s.target) main_loop(s);
  if (run.settings.opt_move && run.settings.opt_folders) remove_emptied_dirs(s);

  platform::mem_free(s.buffers[0]);
  platform::mem_free(s.buffers[1]);
  finish(run);
}

}  // namespace pako::run
