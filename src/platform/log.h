// The log file at the platform level: opened so that no name can make the
// open hang or the lines go anywhere but a file, written a line at a time,
// flushed to the medium on request. Names are resolved by the caller
// (volume/names.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace pako::platform {

// Where a log may not lie: refused(dev, context) says whether a log on the
// file system with device number dev is refused.
struct log_place {
  bool (*refused)(uint64_t dev, void* context) = nullptr;
  void* context = nullptr;
};

// Opens `name` of dirfd as the log, created or emptied. Only a plain file
// (absent, or there and writable) or /dev/null is taken: a directory, fifo,
// socket, device, symbolic link or read-only file is refused without being
// emptied, and nothing is followed. An empty name (a drive's root) is
// EISDIR. A log on a file system that `place` refuses is EXDEV, looked at
// before the open and again on what was opened; a file refused so is never
// emptied. The open cannot hang (it is non-blocking until the file is known
// to be one). Returns 0 with *h the handle (close-on-exec, blocking), or an
// error number.
int log_open_at(int dirfd, const char* name, int* h, const log_place* place = nullptr);

// Writes all n bytes at the end of what was written, over short writes and
// interruptions. Returns 0, or an error number (ENOSPC for a write that
// stored nothing).
int log_write(int h, const char* text, size_t n);

// Flushes what was written to the medium. Returns 0 (also for /dev/null,
// which has no medium), or an error number.
int log_sync(int h);

// Device and inode of an open file: the same pair is the same file.
struct file_id {
  uint64_t dev = 0;
  uint64_t ino = 0;
};
// Returns 0 with *id filled, or an error number.
int handle_id(int h, file_id* id);

}  // namespace pako::platform
