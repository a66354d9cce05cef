#include "volume/medium.h"

#include <blkid/blkid.h>
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "platform/sys.h"

namespace pako::volume {

using platform::sys;

namespace {

std::string value_of(blkid_probe probe, const char* name) {
  const char* value = nullptr;
  if (blkid_probe_lookup_value(probe, name, &value, nullptr) != 0 || !value) return "";
  return value;
}

// udev writes "\x20" for a blank and the like in the names of its links.
std::string udev_decoded(const char* name) {
  std::string out;
  for (const char* p = name; *p; p++) {
    unsigned v;
    if (p[0] == '\\' && p[1] == 'x' && sscanf(p + 2, "%2x", &v) == 1 && isxdigit(p[3])) {
      out += static_cast<char>(v);
      p += 3;
    } else {
      out += *p;
    }
  }
  return out;
}

// The name of the link in `dir` (udev's /dev/disk/by-*) that leads to the
// device `real` (its resolved path), decoded; "" when none does.
std::string udev_link_to(const char* dir, const std::string& real) {
  int fd = sys.openat(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return "";
  DIR* d = sys.fdopendir(fd);
  if (!d) {
    sys.close(fd);
    return "";
  }
  std::string found;
  char resolved[PATH_MAX];
  while (struct dirent* e = sys.readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string link = std::string(dir) + "/" + e->d_name;
    if (sys.realpath(link.c_str(), resolved) && real == resolved) {
      found = udev_decoded(e->d_name);
      break;
    }
  }
  sys.closedir(d);
  return found;
}

// For a user who may not read the device: its label and UUID as udev's
// links name them (udev keeps them as the device changes; blkid's own
// record of devices may be stale, so it is not asked).
void from_udev(const std::string& path, medium_facts* out) {
  char real[PATH_MAX];
  if (!sys.realpath(path.c_str(), real)) return;
  out->label = udev_link_to("/dev/disk/by-label", real);
  out->uuid = udev_link_to("/dev/disk/by-uuid", real);
}

}  // namespace

int medium_probe(const std::string& path, medium_facts* out) {
  *out = medium_facts{};
  errno = 0;
  blkid_probe probe = blkid_new_probe_from_filename(path.c_str());
  if (!probe) {
    int rc = errno ? errno : EIO;
    if (rc == EACCES || rc == EPERM) from_udev(path, out);
    return rc;
  }
  blkid_probe_enable_superblocks(probe, 1);
  blkid_probe_set_superblocks_flags(
      probe, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_VERSION);
  const blkid_loff_t size = blkid_probe_get_size(probe);
  out->size = size > 0 ? static_cast<uint64_t>(size) : 0;
  // 0: one file system found; 1: none; -2: more than one claims the device.
  int found = blkid_do_safeprobe(probe);
  int rc = found == 0 ? 0 : found == -1 ? (errno ? errno : EIO) : ENODATA;
  if (found == 0) {
    out->type = value_of(probe, "TYPE");
    out->version = value_of(probe, "VERSION");
    out->label = value_of(probe, "LABEL");
    out->uuid = value_of(probe, "UUID");
  }
  blkid_free_probe(probe);
  return rc;
}

}  // namespace pako::volume
