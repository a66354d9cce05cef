#include "run/options.h"

#include <errno.h>
#include <string.h>

#include "base/fatal.h"
#include "base/log.h"
#include "base/shown.h"
#include "platform/console.h"
#include "platform/process.h"
#include "run/log_place.h"
#include "run/scan.h"
#include "run/switches.h"
#include "volume/drives.h"
#include "volume/names.h"

namespace pako::run {

using base::fatal;
using base::ENV_VALUE_MAX;

// A number outside 32 bits is refused like a non-number: the seconds stay.
void apply_seconds(base::settings& settings, const char* text) {
  int32_t seconds;
  if (scan_int(text, &seconds) == SCAN_OK) settings.harder_seconds = seconds;
}

int open_log(run_state& run) {
  // An earlier log has received nothing yet; it stays empty.
  base::log_close();
  int h;
  // Where it lies is looked at before it is opened: a log the run refuses
  // is never emptied.
  platform::log_place place;
  place.refused = [](uint64_t dev, void* context) {
    const run_state& r = *static_cast<const run_state*>(context);
    return log_on_volume(r.drives, r.target, dev);
  };
  place.context = &run;
  int rc = volume::name_open_log(run.drives, run.settings.log_name, &h, &place);
  if (rc == EXDEV) log_refused(run.settings.log_name, run.target);
  if (rc) return rc;
  base::log_use(h, run.settings.log_name);
  return 0;
}

namespace {

// Index of the last character passed over as the value of the switch at i:
// the character right after the letter whatever it is, then everything up
// to the next white space and that white space too.
size_t pass_over(const char* text, size_t n, size_t i) {
  size_t k = i + 2;
  if (k > n) return n;
  while (k < n && !is_space(text[k])) k++;
  return k;
}

}  // namespace

void parse_limits(base::limits& limits) {
  uint64_t n;
  const char* size = platform::env_get("PAKO_MAX_FILE_SIZE");
  if (size && *size) {
    // Room is taken as a signed 64-bit difference.
    if (!volume::parse_size(size, &n) || n == 0 || n > INT64_MAX)
      fatal("PAKO_MAX_FILE_SIZE is no file size: give a byte count such as 4G");
    limits.max_file_size = n;
  }
  const char* files = platform::env_get("PAKO_MAX_FILES");
  if (files && *files) {
    // Plain digits: a count takes no suffix.
    bool digits = true;
    for (const char* p = files; *p; p++) digits = digits && *p >= '0' && *p <= '9';
    if (!digits || !volume::parse_size(files, &n) || n == 0 || n > base::MAX_FILES_LIMIT)
      fatal("PAKO_MAX_FILES is no count of files: give a number such as 100000");
    limits.max_files = static_cast<uint32_t>(n);
  }
}

bool env_names_switch(char letter) {
  const char* value = platform::env_get("PAKOCMD");
  if (!value) return false;
  const size_t n = strlen(value);
  if (n > static_cast<size_t>(ENV_VALUE_MAX)) return false;  // refused when read
  for (size_t i = 0; i < n; i++) {
    const switch_info* sw = value[i] == '/' ? nullptr : find_switch(value[i]);
    if (!sw) continue;
    if (sw->letter == letter) return true;
    if (sw->value != switch_info::NO_VALUE) i = pass_over(value, n, i);
  }
  return false;
}

void parse_env_options(run_state& run) {
  base::settings& settings = run.settings;
  const char* value = platform::env_get("PAKOCMD");
  if (!value || !*value) return;
  size_t n = strlen(value);
  if (n > static_cast<size_t>(ENV_VALUE_MAX))
    fatal("PAKOCMD is longer than 255 characters");
  char text[ENV_VALUE_MAX + 1];
  memcpy(text, value, n + 1);

  for (size_t i = 0; i < n; i++) {
    const char c = text[i];
    if (c == '/') continue;
    const switch_info* sw = find_switch(c);
    if (!sw) {
      // The byte itself, unless it is a control byte: that would reach the
      // terminal raw.
      if (!is_space(c))
        platform::con_printf("%c character in the environment ignored.\n", base::shown_byte(c));
      continue;
    }
    if (sw->flag) settings.*(sw->flag) = true;
    switch (sw->value) {
      case switch_info::NO_VALUE:
        break;
      case switch_info::SECONDS:
        apply_seconds(settings, text + i + 1);
        i = pass_over(text, n, i);
        break;
      case switch_info::LOG_NAME: {
        size_t start, len;
        if (scan_word(text + i + 1, &start, &len)) {
          memcpy(settings.log_name, text + i + 1 + start, len);
          settings.log_name[len] = '\0';
        }
        i = pass_over(text, n, i);
        // The text's line, then the name and the reason.
        if (int rc = open_log(run)) {
          if (!settings.log_name[0]) fatal("Log file cannot be opened\nL names no log file");
          fatal("Log file cannot be opened\nLog file %s: %s",
                base::shown_name(settings.log_name).c_str(), strerror(rc));
        }
        break;
      }
    }
  }
}

}  // namespace pako::run
