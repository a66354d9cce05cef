// Files: handles, the log stream, deletion and directories. Names are
// resolved as drives.h says. Calls that return -1 leave the error number in
// last_error() (error.h).
//
// Deleting a read-only file (owner write bit clear) and replacing a
// read-only file fail, also for root, as on a diskette; making the file
// writable first lets both succeed.
#pragma once

#include <stdint.h>
#include <stdio.h>

namespace pako::platform {

// Opens a file for reading, untranslated. Handle, or -1.
int file_open_read(const char* name);
// Creates a file for writing (read and write permission), emptying one that
// exists. Fails (EACCES) on a read-only file and on a directory. Handle, or -1.
int file_create(const char* name);
// The current length of an open file, or -1.
int64_t file_length(int h);
// Reads up to n bytes. Returns the count (0 at the end), or -1.
int32_t file_read(int h, void* buf, uint32_t n);
// Writes n bytes at the current position. Returns 0 when all n are stored;
// otherwise -1, with *stored the count that was stored before the failure
// (a full volume stores what fits, then fails with ENOSPC). A folder volume
// refuses what would take it past its capacity.
int file_write(int h, const void* buf, uint32_t n, uint32_t* stored);
// 1 when the position is at or past the current length, 0 when not, -1.
int file_eof(int h);
// Flushes the file's data to the medium. 0 or -1.
int file_sync(int h);
// 0 or -1.
int file_close(int h);

// True when a name names anything at all (a symbolic link counts as
// itself, a drive's root as a directory).
bool path_exists(const char* name);

// 0 or -1. Deleting removes a symbolic link itself, never what it names.
int path_delete(const char* name);
int path_make_writable(const char* name);
// Changes the current directory of the current drive (see DosSetCurrentDir).
int dir_change(const char* name);
// Removes an empty directory.
int dir_remove(const char* name);

}  // namespace pako::platform
