#include "support/mounts.h"

#include <sys/stat.h>

#include <stdexcept>
#include <vector>

#include "platform/sys.h"

namespace pako::test {
namespace {

std::vector<ino_t> g_roots;  // test thread writes; pako's threads read

int fake_statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* st) {
  int rc = platform::sys_real().statx(dirfd, path, flags, mask, st);
  if (rc == 0) {
    st->stx_attributes_mask |= STATX_ATTR_MOUNT_ROOT;
    st->stx_attributes &= ~static_cast<uint64_t>(STATX_ATTR_MOUNT_ROOT);
    for (ino_t ino : g_roots)
      if (st->stx_ino == ino) st->stx_attributes |= STATX_ATTR_MOUNT_ROOT;
  }
  return rc;
}

}  // namespace

void pretend_mounted(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + dir);
  g_roots.assign(1, st.st_ino);
  platform::sys.statx = fake_statx;
}

void forget_mounts() {
  g_roots.clear();
  platform::sys.statx = platform::sys_real().statx;
}

}  // namespace pako::test
