#include "copy/destination.h"

#include <optional>

#include "base/file_table.h"
#include "base/log.h"
#include "base/shown.h"
#include "platform/console.h"
#include "volume/drive.h"
#include "volume/keep.h"
#include "volume/volume_copy.h"

namespace pako::copy {

namespace {

// Why the file at the destination must not be replaced, "" when it may:
// it is the source itself, the open log, or a copy this run made of another
// source (two sources with one base name, or a copy whose source /M may
// have deleted). The same source named twice may replace its own copy.
std::string protected_because(const copy_result& file, const volume::keep& keep,
                              const platform::file_identity& existing, bool stable_ids) {
  const platform::file_identity& source = file.source;
  if (source.ino == 0 || platform::same_file(existing, source))
    return "the destination is the file itself";
  if (base::log_is(existing.dev, existing.ino)) return "the destination is the open log";
  const volume::copy_made* made = keep.copy_of(existing, stable_ids);
  if (made && !platform::same_file(made->source, source)) return ANOTHER_COPY;
  return "";
}

}  // namespace

void cannot_open(copy_result& file, const std::string& why) {
  std::string shown = base::shown_name(file.dest.c_str());
  platform::con_printf("%s - file cannot be opened.\n", shown.c_str());
  base::log_printf("%s - file cannot be opened.\n", shown.c_str());
  file.failure = why;
}

void destination::not_here(const char* why) {
  std::string shown = base::shown_name(file.dest.c_str());
  platform::con_printf("%s - %s; left for the next diskette.\n", shown.c_str(), why);
  base::log_printf("%s - %s; left for the next diskette.\n", shown.c_str(), why);
}

bool destination::may_replace(const platform::file_identity& existing) {
  // Another entry still to be copied is the file at the destination.
  if (std::optional<uint32_t> pending = ctx.keep.pending_source(existing, file.index)) {
    std::string a = base::shown_name(file.name.c_str());
    std::string b = base::shown_name(ctx.table.path(*pending).c_str());
    platform::con_printf("%s - not copied over %s, which is still to be copied.\n", a.c_str(),
                         b.c_str());
    base::log_printf("%s - not copied over %s, which is still to be copied.\n", a.c_str(),
                     b.c_str());
    file.failure = "the destination is " + b + ", which is still to be copied";
    return false;
  }
  std::string why = protected_because(file, ctx.keep, existing, target.limits().stable_ids);
  if (!why.empty()) {
    cannot_open(file, why);
    return false;
  }
  return true;
}

bool destination::free(const platform::file_identity& existing) {
  file.outcome = copy_outcome::SKIPPED;
  // A copy of another source has the name, or waits to take it (two
  // sources whose names are one on the volume: one base name, or names that
  // differ in case on a volume that folds case): this file goes onto the
  // next volume. The same source named twice may replace its own copy.
  const volume::volume_copy* waiting = target.pending_leaf(leaf, dir);
  bool taken = waiting && !platform::same_file(waiting->origin, file.source);
  const volume::copy_made* made =
      existing.ino != 0 ? ctx.keep.copy_of(existing, target.limits().stable_ids) : nullptr;
  if (taken || (made && !platform::same_file(made->source, file.source))) {
    not_here("name taken on this diskette by another file's copy");
    file.outcome = copy_outcome::NOT_HERE;
    return false;
  }
  return existing.ino == 0 || may_replace(existing);
}

}  // namespace pako::copy
