// Names on drives. "A:\DIR\X" and "A:DIR\X" both name DIR\X below drive
// A's root; "\" and "/" both separate there, "." and ".." are followed
// lexically and never leave the drive, no part may contain ":", and
// nothing on a drive is reached through a symbolic link. A name without a
// mapped "X:" prefix is a host path, resolved as POSIX does.
//
// Every call returns 0 or an error number (an errno value). Deleting a
// read-only file (owner write bit clear) and replacing a read-only file
// fail, also for root, as on a diskette; making the file writable first
// lets both succeed.
#pragma once

#include <string>

#include "platform/files.h"
#include "platform/log.h"

namespace pako::volume {

class drive;
class drives;

// A name resolved for a call: the directory it lies in and its last part.
// On a drive, dirfd is an open directory inside the drive (never reached
// through a symbolic link, never outside the drive's directory), on the
// drive `on`, and the caller closes dirfd (through resolved_close: it may
// be the volume's own root, held while the volume is in use); leaf is
// empty for the drive's root itself. On the host, dirfd is AT_FDCWD, `on`
// nullptr and leaf the whole host path.
struct resolved {
  int dirfd = -1;
  bool borrowed = false;  // dirfd is the volume's held root: not closed
  std::string leaf;
  drive* on = nullptr;
};

// Resolves a name. Returns 0, or an error number (ENOENT for a missing
// directory, ELOOP for a symbolic link on the way, EINVAL for a bad name or
// an unusable drive).
int name_resolve(const drives& d, const char* name, resolved* out);
// Closes what name_resolve opened.
void resolved_close(resolved* r);

// Opens a file for reading, untranslated: *h the handle, and *id (when
// given) the identity of the file opened.
int name_open_read(const drives& d, const char* name, int* h,
                   platform::file_identity* id = nullptr);
// Creates a file for writing (read and write permission), emptying one that
// exists: *h the handle. Fails (EACCES) on a read-only file and on a
// directory.
int name_create(const drives& d, const char* name, int* h);
// Opens a name as the log (platform::log_open_at), nothing followed; EXDEV
// when `place` refuses where it lies, with nothing emptied.
int name_open_log(const drives& d, const char* name, int* h,
                  const platform::log_place* place = nullptr);
// The identity of what a name names: on a drive the entry itself (never
// followed; "A:\" is the drive's root), on the host what the path leads to.
// ENOENT when there is nothing.
int name_identify(const drives& d, const char* name, platform::file_identity* id);
// True when a name names anything at all (a symbolic link counts as
// itself, a drive's root as a directory).
bool name_exists(const drives& d, const char* name);
// Deletes what the name names; a symbolic link itself, never what it names.
int name_delete(const drives& d, const char* name);
// Deletes a file that still is `expected` (same_state); ESTALE when the
// name now names another file or one changed since. The look and the
// unlink go through one descriptor of the file's directory, opened one
// component at a time without following a symbolic link (host paths too,
// from "/" or the current directory: ELOOP where a link stands), so a
// directory renamed or swapped for a link on the way cannot move the
// deletion onto another file. Otherwise as name_delete.
int name_delete_unchanged(const drives& d, const char* name,
                          const platform::file_identity& expected);

// Removes the directory a name names when it is empty (never through a
// symbolic link on the way, as name_delete_unchanged): 0, or an error
// number (ENOTEMPTY when something is in it).
int name_remove_empty_dir(const drives& d, const char* name);

}  // namespace pako::volume
