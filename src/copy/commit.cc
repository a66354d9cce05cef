// The end of a copy: the volume's commit puts the copies that wait on it
// under their names, and under /M the sources go once they are there.
#include "copy/commit.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "base/file_table.h"
#include "base/log.h"
#include "base/shown.h"
#include "copy/destination.h"
#include "platform/console.h"
#include "volume/file_system.h"
#include "volume/drive.h"
#include "volume/group_commit.h"
#include "volume/in_drive.h"
#include "volume/keep.h"
#include "volume/names.h"

namespace pako::copy {

// The line of a copy that is not on the volume after all, and its reason.
void not_on_volume(copy_result& file, const char* line, const std::string& why) {
  std::string shown = base::shown_name(file.dest.c_str());
  platform::con_printf(line, shown.c_str());
  base::log_printf(line, shown.c_str());
  file.failure = why;
}

void not_flushed(copy_result& file, int error) {
  not_on_volume(file, "%s - copy could not be flushed to the diskette.\n",
                std::string("it could not be flushed to the volume: ") + strerror(error));
}

void commit_volume(volume::drive& target, const copy_context& ctx,
                   std::vector<copy_result>* waiting) {
  std::vector<copy_result>& files = *waiting;
  auto check = [&](size_t i, const platform::file_identity& existing,
                   const platform::file_identity* made_from) {
    if (!made_from) {
      destination dest{ctx, target, files[i], volume::leaf_of(files[i].name.c_str()), ""};
      return dest.may_replace(existing);
    }
    // Made from another source under a name the file system folds alike.
    if (platform::same_file(*made_from, files[i].source)) return true;
    cannot_open(files[i], ANOTHER_COPY);
    return false;
  };
  std::vector<volume::commit_result> done = volume::commit_pending(target, ctx.verify, check);
  bool spent = false;
  for (size_t i = 0; i < files.size() && i < done.size(); i++) {
    copy_result& file = files[i];
    const volume::commit_result& r = done[i];
    const bool committed = r.kind == volume::commit_result::COMMITTED;
    file.outcome = committed ? copy_outcome::COPIED : copy_outcome::SKIPPED;
    if (r.kind == volume::commit_result::NO_ROOM) {
      file.outcome = copy_outcome::VOLUME_SPENT;
      if (!spent) volume::say_volume_spent(target.letter(), r.error);
      spent = true;
    } else if (committed) {
      ctx.keep.note_copy(file.dest, r.made, file.source);
      file.sha256 = r.sha256;
      if (!r.unverified.empty()) file.unverified = "its copy could not be read back " + r.unverified;
      if (!r.unverified.empty() && target.first_word()) {
        std::string why = base::shown_name(r.unverified.c_str());
        platform::con_printf("The diskette in drive %c: cannot be read back %s; its copies "
                             "are not verified.\n", target.letter(), why.c_str());
        base::log_printf("The diskette in drive %c: cannot be read back %s; its copies "
                         "are not verified.\n", target.letter(), why.c_str());
      }
    } else if (r.kind == volume::commit_result::NOT_FLUSHED)
      not_flushed(file, r.error);
    else if (r.kind == volume::commit_result::DIFFERS)
      not_on_volume(file, "%s - copy differs from what was written; removed.\n",
                    "the copy read back differs from what was written");
  }
}

namespace {

// A source /M does not delete: "NAME - SAID; source kept." on the console
// and in the log, and the reason it is listed with at the end.
void source_kept(const char* name, const std::string& said, const std::string& listed,
                 std::string* why) {
  std::string shown = base::shown_name(name);
  platform::con_printf("%s - %s; source kept.\n", shown.c_str(), said.c_str());
  base::log_printf("%s - %s; source kept.\n", shown.c_str(), said.c_str());
  if (why) *why = listed;
}

}  // namespace

source_removal source_remove(const copy_result& copied, const volume::drives& drives,
                             std::string* why) {
  const char* name = copied.name.c_str();
  int rc = ESTALE;
  if (copied.source_unchanged) rc = volume::name_delete_unchanged(drives, name, copied.source);
  if (rc == 0) return source_removal::REMOVED;
  // One whose name now leads elsewhere (another file, a directory on the
  // way renamed or turned into a symbolic link) is not the file copied.
  if (rc == ELOOP) {
    source_kept(name, "reached through a symbolic link",
                "its directory is reached through a symbolic link; the source was kept", why);
    return source_removal::CHANGED;
  }
  if (rc == ESTALE || rc == ENOENT || rc == ENOTDIR) {
    source_kept(name, "changed while copied", "it changed while it was copied; the source was kept",
                why);
    return source_removal::CHANGED;
  }
  // The file copied, and it cannot be removed: read-only (also for root), a
  // directory the user cannot write, a file system mounted read-only.
  const std::string cause = rc == EACCES && !(copied.source.mode & S_IWUSR)
                                ? std::string("it is read-only")
                                : std::string(strerror(rc));
  source_kept(name, "could not be removed (" + cause + ")",
              "its copy is on the volume, but the source could not be removed: " + cause, why);
  return source_removal::FAILED;
}

}  // namespace pako::copy
