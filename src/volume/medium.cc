#include "volume/medium.h"

#include <blkid/blkid.h>
#include <errno.h>
#include <string.h>

namespace pako::volume {
namespace {

std::string value_of(blkid_probe probe, const char* name) {
  const char* value = nullptr;
  if (blkid_probe_lookup_value(probe, name, &value, nullptr) != 0 || !value) return "";
  return value;
}

// What blkid's record of devices (its cache, kept by root's runs of blkid)
// says of the device, for a user who cannot read it; nothing is probed or
// written.
void from_record(const std::string& path, medium_facts* out) {
  blkid_cache cache;
  if (blkid_get_cache(&cache, nullptr) != 0) return;
  if (blkid_dev dev = blkid_get_dev(cache, path.c_str(), BLKID_DEV_FIND)) {
    blkid_tag_iterate tags = blkid_tag_iterate_begin(dev);
    const char *type, *value;
    while (tags && blkid_tag_next(tags, &type, &value) == 0) {
      if (!strcmp(type, "TYPE")) out->type = value;
      else if (!strcmp(type, "LABEL")) out->label = value;
      else if (!strcmp(type, "UUID")) out->uuid = value;
    }
    if (tags) blkid_tag_iterate_end(tags);
  }
  blkid_put_cache(cache);  // nothing changed: nothing is written
}

}  // namespace

int medium_probe(const std::string& path, medium_facts* out) {
  *out = medium_facts{};
  errno = 0;
  blkid_probe probe = blkid_new_probe_from_filename(path.c_str());
  if (!probe) {
    int rc = errno ? errno : EIO;
    if (rc == EACCES || rc == EPERM) from_record(path, out);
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
