// Directory search: one entry per call, by a pattern of the last part of a
// name ("*" any run of characters, "?" one; "*.*" matches every name, as a
// trailing ".*" also matches names without a dot). Names are compared as
// bytes. "." and ".." are found as directories.
//
// Attributes: read-only = owner write bit clear; hidden = the name starts with
// "." (not "." and "..") or, on a FAT volume, the FAT hidden attribute;
// system = the FAT system attribute, never elsewhere; directory = a real
// directory, not a symbolic link to one; archived is set on every file. Entries carrying hidden, system or
// directory are found only when the mask holds that attribute; others always.
#pragma once

#include <stdint.h>

namespace pako::platform {

constexpr uint32_t FILE_NORMAL = 0x00;
constexpr uint32_t FILE_READONLY = 0x01;
constexpr uint32_t FILE_HIDDEN = 0x02;
constexpr uint32_t FILE_SYSTEM = 0x04;
constexpr uint32_t FILE_DIRECTORY = 0x10;
constexpr uint32_t FILE_ARCHIVED = 0x20;
constexpr uint32_t FIL_STANDARD = 1;

struct search;
using HDIR = search*;
constexpr HDIR HDIR_CREATE = nullptr;

struct FILEFINDBUF3 {
  uint32_t cbFile;     // size (capped at 4 GiB - 1)
  uint32_t attrFile;
  uint8_t cchName;     // length of achName, capped at 255
  char achName[256];   // zero-terminated
};

// Starts a search for `pattern` (a name whose last part may hold wildcards,
// resolved like every name). *h must be HDIR_CREATE; on success it is a new
// handle. *count is 1 on entry and on success. Returns 0 with the first entry,
// or non-zero (ENOENT) when nothing matches, in which case no handle is left.
uint32_t DosFindFirst(const char* pattern, HDIR* h, uint32_t attr,
                      FILEFINDBUF3* buf, uint32_t len, uint32_t* count,
                      uint32_t level);
// The next entry: 0, or non-zero at the end.
uint32_t DosFindNext(HDIR h, FILEFINDBUF3* buf, uint32_t len, uint32_t* count);
uint32_t DosFindClose(HDIR h);

// True when a name matches a pattern by the rules above.
bool name_matches(const char* pattern, const char* name);

}  // namespace pako::platform
