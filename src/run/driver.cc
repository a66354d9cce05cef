#include "run/driver.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/fatal.h"
#include "base/file_table.h"
#include "base/settings.h"
#include "base/shown.h"
#include "copy/copier.h"
#include "disk/change.h"
#include "place/planner.h"
#include "place/probe.h"
#include "place/select.h"
#include "platform/args.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/heap.h"
#include "platform/lock.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "run/log_place.h"
#include "run/options.h"
#include "run/scan.h"

namespace pako::run {

using base::fatal;
using base::file_table;
using base::settings;
using place::target;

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

// One run per drive: a second run on the same drive (another terminal, a
// cron job) would write the same volume, its chunks among ours. Taken
// before anything is written, the log included; held to the end.
void lock_drive(char letter) {
  if (letter < 'A' || letter > 'Z') return;
  const uint32_t number = static_cast<uint32_t>(letter - 'A' + 1);
  const platform::drive_info* d = platform::drive_usable(number);
  if (!d) return;  // require_drive tells what is wrong
  int holder = 0;
  int rc = platform::lock_take(platform::drive_lock_key(*d), &holder);
  // And the volume in it, however another run names it.
  if (rc == 0) rc = platform::lock_volume_in_drive(number, nullptr, &holder);
  if (rc == 0) return;
  char message[160];
  if (rc == EWOULDBLOCK && holder > 0)
    snprintf(message, sizeof message, "Drive %c: is in use by another PAKO run (pid %d)",
             letter, holder);
  else if (rc == EWOULDBLOCK)
    snprintf(message, sizeof message, "Drive %c: is in use by another PAKO run", letter);
  else
    snprintf(message, sizeof message, "Drive %c: cannot be locked against a second run: %s",
             letter, strerror(rc));
  fatal(message);
}

// Every remaining file, one after another, asking for diskettes as needed.
void main_loop() {
  while (file_table.files_left != 0) {
    int32_t index = place::select_file();
    if (index == place::SELECT_NEW_DISKETTE) {
      // The last files were too large for any volume: nothing to wait for.
      if (file_table.files_left == 0) break;
      for (;;) {
        disk::new_diskette(1);
        if (!settings.opt_harder) break;
        // The plan counts on every volume holding what the first held.
        int64_t free = place::probe_diskette();
        if (target.blank_flag && free >= target.blank_capacity) break;
        platform::con_line("/H requires blank diskettes.");
      }
      continue;
    }
    if (index == place::SELECT_PLAN_DONE) break;

    const char* name = file_table.file_name[index];
    int outcome = copy::copyfile(index);
    if (outcome == 0) {
      // The name is the only record of the source, so delete first.
      if (settings.opt_move) copy::source_remove(index);
    } else if (outcome != copy::COPY_SKIPPED) {
      fatal(("Error copying " + base::shown_name(name)).c_str());
    }
    base::entry_retire(index);
  }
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

  copy::copy_buffer[0] = static_cast<char*>(platform::mem_alloc(copy::CHUNK_SIZE));
  copy::copy_buffer[1] = static_cast<char*>(platform::mem_alloc(copy::CHUNK_SIZE));
  if (!copy::copy_buffer[0] || !copy::copy_buffer[1])
    fatal("Cannot allocate buffer");

  target.target_drive = ascii_upper(drive[0]);
  // A drive that does not exist ends the run before anything waits for it.
  if (count > 0 || settings.opt_harder || settings.opt_wipe)
    place::require_drive();
  refuse_log_on_volume();

  if (settings.opt_harder) place::require_blank();
  if (target.blank_capacity > 0) place::plan_arrangement();
  copy::copier_start();
  if (settings.opt_wipe) disk::new_diskette(0);

  main_loop();

  platform::mem_free(copy::copy_buffer[0]);
  platform::mem_free(copy::copy_buffer[1]);
  // A log that lost lines is no record of the run: not a success.
  if (!base::log_finish()) platform::proc_exit(base::EXIT_FATAL);
  platform::proc_exit(0);
}

}  // namespace pako::run
