#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "base/file_table.h"
#include "base/keep.h"
#include "base/settings.h"
#include "base/shown.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/heap.h"
#include "platform/log.h"
#include "run/options.h"
#include "run/scan.h"

namespace pako::run {

using base::close_log;
using base::fatal;
using base::file_table;
using base::log_printf;
using base::open_log;
using base::settings;
using base::LOG_NAME_MAX;
using base::limits;

namespace {

// "/" and a switch letter; characters after the second are not looked at.
// On POSIX "/" also starts every absolute path: an argument that holds a
// further "/" (/home/me/a.zip) or names an existing entry (/hello.txt) is a
// file name.
bool is_switch(const char* arg) {
  if (arg[0] != '/') return false;
  char c = ascii_upper(arg[1]);
  if (!strchr("PMWHLNV", c) || c == '\0') return false;
  return !strchr(arg + 1, '/') && !platform::path_exists(arg);
}

// A source that could not be looked at for a failure of the system (no
// descriptor or memory left, an I/O error): passing it over would end the
// run as if it had done its work.
[[noreturn]] void cannot_look_at(const char* name, int rc) {
  std::string message = "Cannot look at " + base::shown_name(name) + ": " + strerror(rc);
  fatal(message.c_str());
}

// The file's length, or -1 when it is no usable file (not there, a
// directory, no regular file, not readable); and which file it is.
int64_t length_of(const char* name, platform::file_id* id) {
  int h;
  platform::file_identity seen;
  if (int rc = platform::file_open_read(name, &h, &seen)) {
    if (platform::error_means_unusable(rc)) return -1;
    cannot_look_at(name, rc);
  }
  platform::file_close(h);
  *id = {seen.dev, seen.ino};
  return S_ISREG(seen.mode) ? seen.size : -1;
}

// The open log is never a source: it would be copied half-written, and
// deleted under /M. Whether a file is it, and the line that passes it over.
bool is_the_log(const platform::file_id& id) { return base::log_is(id.dev, id.ino); }

void pass_over_log(const char* name) {
  platform::con_printf("%s is the log file - not copied\n",
                       base::shown_name(name).c_str());
}

// The log may be named after the files (src/* /L src/run.log): once the
// last /L is read, drops the entries that are the log. Returns the entries
// kept, in their order.
// *ids shrinks alike.
uint32_t drop_the_log(uint32_t count, std::vector<platform::file_id>* ids, uint64_t* total) {
  if (settings.log_fd < 0) return count;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count; i++) {
    char* name = file_table.file_name[i];
    if (is_the_log((*ids)[i])) {
      pass_over_log(name);
      *total -= file_table.file_size[i];
      platform::mem_free(name);
      continue;
    }
    file_table.file_name[kept] = name;
    file_table.file_size[kept] = file_table.file_size[i];
    (*ids)[kept] = (*ids)[i];
    kept++;
  }
  ids->resize(kept);
  for (uint32_t i = kept; i < count; i++) {
    file_table.file_name[i] = nullptr;
    file_table.file_size[i] = 0;
  }
  return kept;
}

}  // namespace

uint32_t load_file_info(int argc, char** argv) {
  uint64_t total = 0;  // 64 bits, so the totals line stays true above 4 GiB
  uint32_t count = 0;
  std::vector<platform::file_id> ids;  // of each entry, to know the log
  // A file named twice (two arguments, two patterns) is one entry, the
  // first: under /M a second copy would find its source gone.
  std::set<std::pair<uint64_t, uint64_t>> named;
  for (int a = 1; a < argc - 1; a++) {
    const char* arg = argv[a];
    if (is_switch(arg)) {
      switch (ascii_upper(arg[1])) {
        case 'P': settings.opt_prompt = true; break;
        case 'M': settings.opt_move = true; break;
        case 'W': settings.opt_wipe = true; break;
        case 'N': settings.opt_list = true; break;
        case 'V': settings.opt_verify = true; break;
        case 'H':
          // The value stays to be examined again as a file name.
          settings.opt_harder = true;
          apply_seconds(argv[a + 1]);
          break;
        case 'L': {
          const char* name = argv[++a];
          if (strlen(name) > static_cast<size_t>(LOG_NAME_MAX)) {
            // Like a log that cannot be opened: an earlier one stays empty.
            close_log();
            fatal("Log file name is longer than 255 characters");
          }
          strcpy(settings.log_name, name);
          if (!open_log()) {
            platform::con_printf("Log file %s cannot be opened",
                                 base::shown_name(settings.log_name).c_str());
            fatal(" ");
          }
          break;
        }
      }
      continue;
    }
    platform::file_id id;
    int64_t length = length_of(arg, &id);
    if (length >= 0 && is_the_log(id)) {
      pass_over_log(arg);  // also when it is empty, as the log is at first
      continue;
    }
    if (length < 1 || static_cast<uint64_t>(length) > limits.max_file_size) continue;
    if ((id.dev || id.ino) && !named.insert({id.dev, id.ino}).second) continue;
    if (count == limits.max_files) {
      char message[80];
      snprintf(message, sizeof message,
               "Too many files: at most %u can be copied in one run", limits.max_files);
      fatal(message);
    }
    if (!base::table_reserve(count + 1)) fatal("Out of memory during load_file_info");
    size_t n = strlen(arg) + 1;
    char* copy = static_cast<char*>(platform::mem_alloc(n));
    if (!copy) fatal("Out of memory during load_file_info");
    memcpy(copy, arg, n);
    file_table.file_name[count] = copy;
    file_table.file_size[count] = static_cast<base::byte_count>(length);
    total += static_cast<uint64_t>(length);
    ids.push_back(id);
    count++;
  }
  count = drop_the_log(count, &ids, &total);
  // Each source is looked at once at start-up.
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  for (const platform::file_id& id : ids) seen.push_back({id.dev, id.ino});
  base::keep_sources_seen(std::move(seen));
  platform::con_printf("%llu bytes in %u files.\n",
                       static_cast<unsigned long long>(total), count);
  log_printf("%llu bytes in %u files.\n",
             static_cast<unsigned long long>(total), count);
  return count;
}

}  // namespace pako::run
