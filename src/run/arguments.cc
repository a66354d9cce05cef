#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "base/log.h"
#include "base/shown.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/heap.h"
#include "platform/log.h"
#include "platform/process.h"
#include "run/driver.h"
#include "run/loading.h"
#include "run/options.h"
#include "run/scan.h"
#include "run/switches.h"
#include "volume/names.h"

namespace pako::run {

using base::fatal;
using base::log_printf;
using base::LOG_NAME_MAX;

namespace {

// The switch an argument is: "/" and a switch letter in either case;
// characters after the second are not looked at. On POSIX "/" also starts
// every absolute path: an argument that holds a further "/" (/home/me/a.zip)
// or names an existing entry (/hello.txt) is a file name. nullptr: no switch.
const switch_info* switch_of(const volume::drives& drives, const char* arg) {
  if (arg[0] != '/') return nullptr;
  const switch_info* sw = find_switch(ascii_upper(arg[1]));
  if (!sw || strchr(arg + 1, '/') || volume::name_exists(drives, arg)) return nullptr;
  return sw;
}

// A source that could not be looked at for a failure of the system (no
// descriptor or memory left, an I/O error): passing it over would end the
// run as if it had done its work.
[[noreturn]] void cannot_look_at(const char* name, int rc) {
  fatal("Cannot look at %s: %s", base::shown_name(name).c_str(), strerror(rc));
}

// Whether /H took the text as its number of seconds.
bool is_seconds(const char* text) {
  int32_t value;
  return scan_int(text, &value) == SCAN_OK;
}

// What a look at a source found: its length when it is a usable file;
// otherwise why it is passed over (and the system's reason, where that is
// what the user must know); and which file it is.
struct source_look {
  std::optional<uint64_t> length;
  base::passed_reason why = base::passed_reason::NOT_FOUND;
  std::string detail;
};

// Why a source that could not be opened for reading is passed over.
base::passed_reason unusable_reason(int rc) {
  switch (rc) {
    case EISDIR: return base::passed_reason::DIRECTORY;
    case ELOOP: return base::passed_reason::LINK;  // names on a drive follow none
    case ENXIO: case ENODEV: return base::passed_reason::NOT_REGULAR;  // a socket, a device
    case EACCES: case EPERM: case EOVERFLOW: return base::passed_reason::UNREADABLE;
    default: return base::passed_reason::NOT_FOUND;
  }
}

source_look look_at(const volume::drives& drives, const char* name, platform::file_id* id) {
  source_look look;
  int h;
  platform::file_identity seen;
  if (int rc = volume::name_open_read(drives, name, &h, &seen)) {
    if (!platform::error_means_unusable(rc)) cannot_look_at(name, rc);
    look.why = unusable_reason(rc);
    if (look.why == base::passed_reason::UNREADABLE) look.detail = strerror(rc);
    return look;
  }
  platform::file_close(h);
  *id = {seen.dev, seen.ino};
  if (!S_ISREG(seen.mode)) {
    look.why = base::passed_reason::NOT_REGULAR;
    return look;
  }
  look.length = static_cast<uint64_t>(seen.size);
  return look;
}

// The open log is never a source: it would be copied half-written, and
// deleted under /M. Whether a file is it, and the line that passes it over.
bool is_the_log(const platform::file_id& id) { return base::log_is(id.dev, id.ino); }

void pass_over_log(const char* name) {
  platform::con_printf("%s is the log file - not copied\n",
                       base::shown_name(name).c_str());
}

// The log may be named after the files (src/* /L src/run.log): once the
// last /L is read, drops the entries that are the log, keeping the others
// in their order. *ids shrinks alike.
void drop_the_log(loading& load) {
  if (base::log_handle() < 0) return;
  base::file_table& table = load.run.table;
  std::vector<platform::file_id>& ids = load.ids;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < table.count(); i++) {
    base::file_entry& e = table.entries[i];
    if (!table.is_dir(i) && is_the_log(ids[i])) {
      pass_over_log(table.path(i).c_str());
      load.total -= e.size;
      load.files--;
      platform::mem_free(e.name);
      continue;
    }
    table.entries[kept] = e;
    ids[kept] = ids[i];
    kept++;
  }
  table.entries.resize(kept);
  ids.resize(kept);
}

}  // namespace

void refuse_unknown_options(const run_state& run, int argc, char** argv) {
  for (int a = 1; a < argc - 1; a++) {
    const char* arg = argv[a];
    if (const switch_info* sw = switch_of(run.drives, arg)) {
      // A value is no option: /L -run.log, /H -5.
      if (sw->value == switch_info::LOG_NAME || (sw->value == switch_info::SECONDS &&
                                                 a + 2 < argc && is_seconds(argv[a + 1])))
        a++;
      continue;
    }
    if (arg[0] != '-' || volume::name_exists(run.drives, arg)) continue;
    platform::con_printf("%s is no switch and no file: switches start with /, and pako -h lists "
                         "them\n",
                         base::shown_name(arg).c_str());
    usage_line_print();
    platform::proc_exit(base::EXIT_USAGE);
  }
}

bool loading::admit(const char* name, const platform::file_identity& id, uint64_t length,
                    uint32_t dir, uint8_t kind) {
  base::file_table& table = run.table;
  const bool is_file = kind != base::file_entry::EMPTY_DIR;
  if (is_file && (id.dev || id.ino)) {
    auto [at, fresh] = met.insert({{id.dev, id.ino}, walk});
    if (!fresh && (walk == 0 || at->second != walk)) return false;
  }
  if (is_file && files == run.limits.max_files)
    fatal("Too many files: at most %u can be copied in one run: PAKO_MAX_FILES sets how many",
          run.limits.max_files);
  if (table.count() == base::MAX_FILES_LIMIT)
    fatal("Too many files: at most %u can be copied in one run", base::MAX_FILES_LIMIT);
  if (!table.add(name, length, dir, kind)) fatal("Out of memory during load_file_info");
  total += length;
  files += is_file;
  ids.push_back({id.dev, id.ino});
  return true;
}

bool args_name_switch(const volume::drives& d, int argc, char** argv, char letter) {
  for (int a = 1; a < argc - 1; a++) {
    const switch_info* sw = switch_of(d, argv[a]);
    if (!sw) continue;
    if (sw->letter == letter) return true;
    if (sw->value == switch_info::LOG_NAME) a++;
  }
  return false;
}

uint32_t load_file_info(run_state& run, int argc, char** argv) {
  base::settings& settings = run.settings;
  base::file_table& table = run.table;
  const base::limits& limits = run.limits;
  loading load(run);
  // /S anywhere on the line takes every directory named, also one before it.
  settings.opt_folders = settings.opt_folders || args_name_switch(run.drives, argc, argv, 'S');
  table.folders = settings.opt_folders;
  load_target(load, argv[argc - 1]);
  run.account.set_max_file_size(limits.max_file_size);
  bool seconds = false;  // arg is the number /H took before it
  for (int a = 1; a < argc - 1; a++) {
    const char* arg = argv[a];
    const bool was_seconds = seconds;
    seconds = false;
    if (const switch_info* sw = switch_of(run.drives, arg)) {
      if (sw->flag) settings.*(sw->flag) = true;
      switch (sw->value) {
        case switch_info::NO_VALUE:
          break;
        case switch_info::SECONDS:
          // The value stays to be examined again as a file name.
          apply_seconds(settings, argv[a + 1]);
          seconds = is_seconds(argv[a + 1]);
          break;
        case switch_info::LOG_NAME: {
          const char* name = argv[++a];
          if (strlen(name) > static_cast<size_t>(LOG_NAME_MAX)) {
            // Like a log that cannot be opened: an earlier one stays empty.
            base::log_close();
            fatal("Log file name is longer than 255 characters");
          }
          strcpy(settings.log_name, name);
          if (int rc = open_log(run)) {
            const std::string shown = base::shown_name(settings.log_name);
            fatal("Log file %s cannot be opened \nLog file %s: %s", shown.c_str(), shown.c_str(),
                  strerror(rc));
          }
          break;
        }
      }
      continue;
    }
    if (settings.opt_folders && load_tree(load, arg)) continue;
    platform::file_id id;
    source_look look = look_at(run.drives, arg, &id);
    const std::optional<uint64_t>& length = look.length;
    if (length && is_the_log(id)) {
      pass_over_log(arg);  // also when it is empty, as the log is at first
      continue;
    }
    // Passed over without a word here, as the totals line comes next; the
    // closing account names each.
    if (!length) {
      // /H's number is no file the user meant.
      if (!(was_seconds && look.why == base::passed_reason::NOT_FOUND))
        run.account.passed_over(look.why, arg, look.detail);
      continue;
    }
    if (*length < 1 || *length > limits.max_file_size) {
      run.account.passed_over(*length < 1 ? base::passed_reason::EMPTY
                                          : base::passed_reason::OVER_LIMIT,
                              arg);
      continue;
    }
    platform::file_identity seen;
    seen.dev = id.dev;
    seen.ino = id.ino;
    load.walk = 0;
    load.admit(arg, seen, *length, load.target_dir, base::file_entry::NAMED);
  }
  drop_the_log(load);
  const uint32_t count = table.count();
  table.files_left = count;
  // Each source is looked at once at start-up.
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  for (const platform::file_id& id : load.ids) seen.push_back({id.dev, id.ino});
  run.keep.sources_seen(std::move(seen));
  platform::con_printf("%llu bytes in %u files.\n",
                       static_cast<unsigned long long>(load.total), load.files);
  log_printf("%llu bytes in %u files.\n",
             static_cast<unsigned long long>(load.total), load.files);
  return count;
}

}  // namespace pako::run
