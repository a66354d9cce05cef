#include "disk/wipe.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "place/probe.h"
#include "platform/console.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "platform/find.h"
#include "platform/heap.h"
#include "platform/sys.h"
#include "base/fatal.h"
#include "base/settings.h"

namespace pako::disk {

namespace {

// Host paths run far past 256 characters on POSIX; a deep working directory
// must not make /W unusable.
constexpr uint32_t PATH_BUF = PATH_MAX;

constexpr uint32_t SEARCH_MASK = platform::FILE_ARCHIVED |
                                 platform::FILE_DIRECTORY |
                                 platform::FILE_READONLY;

struct dir_entry {
  char* name;
  uint8_t attr;
};

char cwd_full[PATH_BUF];  // the root test's buffer, one for the process

// A host name holding a separator or a colon cannot be spelled as a name on
// the drive: passed on, it would name something else ("B:X" is another
// drive's file). Such an entry is left alone, like a hidden one.
bool nameable(const char* name) { return strpbrk(name, "\\/:") == nullptr; }

// Gathers up to MAX_DIR_ENTRIES entries of the current directory into list,
// closing the search before anything is deleted. Returns the count.
uint32_t gather(dir_entry* list) {
  platform::HDIR h = platform::HDIR_CREATE;
  platform::FILEFINDBUF3 buf;
  uint32_t count = 1;
  uint32_t n = 0;
  uint32_t rc = platform::DosFindFirst("*.*", &h, SEARCH_MASK, &buf,
                                       sizeof buf, &count,
                                       platform::FIL_STANDARD);
  bool first = true;
  while (rc == 0) {
    if (nameable(buf.achName)) {
      size_t len = strlen(buf.achName) + 1;
      char* copy = static_cast<char*>(platform::mem_alloc(len));
      if (!copy)
        base::fatal(first ? "Error allocating memory"
                         : "Error allocating memory!f");
      memcpy(copy, buf.achName, len);
      list[n].name = copy;
      list[n].attr = static_cast<uint8_t>(buf.attrFile & 0xff);
      n++;
    }
    if (n == MAX_DIR_ENTRIES) break;
    first = false;
    count = 1;
    rc = platform::DosFindNext(h, &buf, sizeof buf, &count);
  }
  // DosFindFirst leaves no handle when it finds nothing.
  if (h != platform::HDIR_CREATE) platform::DosFindClose(h);
  return n;
}

// Whether name (on the current drive) is the open log. POSIX would unlink it
// under the stream and the rest of the log would go nowhere; a file in use
// cannot be deleted, so the wipe stops as for any file it cannot delete.
bool is_open_log(const char* name) {
  struct stat log_st, st;
  if (base::settings.log_fd < 0 ||
      platform::sys.fstat(base::settings.log_fd, &log_st) != 0)
    return false;
  platform::resolved r;
  if (platform::name_resolve(name, &r) != 0) return false;
  bool same = !r.leaf.empty() &&
              platform::sys.fstatat(r.dirfd, r.leaf.c_str(), &st,
                                    AT_SYMLINK_NOFOLLOW) == 0 &&
              st.st_dev == log_st.st_dev && st.st_ino == log_st.st_ino;
  platform::resolved_close(&r);
  return same;
}

void delete_file(const char* name) {
  if (is_open_log(name)) base::fatal("Cannot delete file after R/W");
  if (platform::path_delete(name) == 0) return;
  if (platform::path_make_writable(name) != 0)
    base::fatal("Cannot set file writeable");
  if (platform::path_delete(name) != 0)
    base::fatal("Cannot delete file after R/W");
}

// lost+found at the root of a mounted volume belongs to its file system
// (fsck puts what it recovers there): the wipe leaves it alone.
bool kept_at_root(const char* dir, const dir_entry& e) {
  if (strcmp(dir, "\\") != 0 || !(e.attr & platform::FILE_DIRECTORY) ||
      strcmp(e.name, "lost+found") != 0)
    return false;
  const platform::drive_info* d =
      platform::drive_get(static_cast<uint8_t>(place::target.target_drive) - 64);
  return d && !d->folder;
}

}  // namespace

void wipe_diskette() {
  char letter = place::target.target_drive;
  platform::con_printf("Deleting all files on %c:\n", letter);

  uint32_t saved_disk = 0;
  uint32_t logical = 0;
  if (platform::DosQueryCurrentDisk(&saved_disk, &logical) != 0)
    base::fatal("Error learning disk\n");
  // One leading backslash, then the directory as the platform reports it.
  char saved_dir[PATH_BUF + 1] = "\\";
  uint32_t len = PATH_BUF;
  if (platform::DosQueryCurrentDir(saved_disk, saved_dir + 1, &len) != 0)
    base::fatal("Error learning path\n");

  // Drive 0 is the host: a wipe that landed there would empty the host's
  // root. Only a letter's own drive is ever made current, and that is
  // checked before anything is deleted.
  uint32_t target_disk =
      letter >= 'A' && letter <= 'Z' ? static_cast<uint32_t>(letter - 'A' + 1) : 0;
  uint32_t now_disk = 0;
  if (target_disk == 0 || platform::DosSetDefaultDisk(target_disk) != 0 ||
      platform::DosQueryCurrentDisk(&now_disk, &logical) != 0 ||
      now_disk != target_disk)
    base::fatal("Error setting disk to diskette");
  const char root[] = {letter, ':', '\\', '\0'};
  if (platform::DosSetCurrentDir("\\") != 0 ||
      !platform::current_dir_full(cwd_full, sizeof cwd_full) ||
      strcasecmp(cwd_full, root) != 0)
    base::fatal("Error setting path to root");

  wipe_dir("\\");

  if (platform::DosSetDefaultDisk(saved_disk) != 0)
    base::fatal("Error setting disk back");
  if (platform::DosSetCurrentDir(saved_dir) != 0)
    base::fatal("Error resetting path");
}

void wipe_dir(const char* name) {
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return;
  if (platform::dir_change(name) != 0) base::fatal("Error changing path!");

  dir_entry* list = static_cast<dir_entry*>(
      platform::mem_alloc(MAX_DIR_ENTRIES * sizeof(dir_entry)));
  if (!list) base::fatal("Error allocating memory");
  // A full batch may have left entries behind: search again. Everything a
  // batch holds is gone afterwards (or the run has ended), apart from "."
  // and "..", so the next search finds fewer and the loop ends.
  for (;;) {
    uint32_t n = gather(list);
    for (uint32_t i = n; i-- > 0;) {
      if (kept_at_root(name, list[i])) {
        // stays
      } else if (list[i].attr & platform::FILE_DIRECTORY) {
        wipe_dir(list[i].name);
      } else {
        delete_file(list[i].name);
      }
      platform::mem_free(list[i].name);
    }
    if (n < MAX_DIR_ENTRIES) break;
  }
  platform::mem_free(list);

  // A failed query means a path too long for the buffer, which no root is.
  const char* full = platform::current_dir_full(cwd_full, sizeof cwd_full);
  if (full && strlen(full) >= 2 && strcasecmp(full + 2, "\\") == 0) return;

  if (platform::dir_change("..") != 0) base::fatal("cannot change path");
  if (platform::dir_remove(name) != 0) base::fatal("Just cannot remove dir");
}

}  // namespace pako::disk
