#include "copy/manifest.h"

#include <errno.h>
#include <sys/stat.h>

#include "base/manifest_text.h"
#include "platform/files.h"
#include "volume/drive.h"
#include "volume/group_commit.h"
#include "volume/volume_copy.h"

namespace pako::copy {
namespace {

// The manifest's text as it stands in the root open at fd (never through
// a symbolic link): 0 with *text, ENOENT when there is none, EINVAL when
// what stands there is no regular file, or another error.
int read_manifest(int fd, std::string* text) {
  int h;
  platform::file_identity id;
  if (int rc = platform::file_open_read_at(fd, base::MANIFEST_NAME, false, &h, &id))
    return rc == EISDIR || rc == ELOOP ? EINVAL : rc;
  int rc = S_ISREG(id.mode) ? 0 : EINVAL;
  char buf[65536];
  while (rc == 0) {
    uint32_t got = 0;
    rc = platform::file_read(h, buf, sizeof buf, &got);
    if (rc || got == 0) break;
    text->append(buf, got);
  }
  platform::file_close(h);
  return rc;
}

}  // namespace

manifest_found manifest_look(volume::drive& target) {
  manifest_found found;
  int fd;
  if (target.root(&fd) != 0) return found;
  std::string text;
  int rc = read_manifest(fd, &text);
  if (rc == ENOENT) return found;
  found.size = text.size();
  found.kind = rc == 0 && base::manifest_is_ours(text) ? manifest_found::OURS : manifest_found::USERS;
  return found;
}

int manifest_write(volume::drive& target, const std::vector<std::string>& lines) {
  int fd;
  if (int rc = target.root(&fd)) return rc;
  std::string text;
  int rc = read_manifest(fd, &text);
  if (rc == ENOENT) text.clear();
  else if (rc != 0 || !base::manifest_is_ours(text)) return rc == 0 || rc == EINVAL ? EEXIST : rc;
  text = base::manifest_merge(text, lines);
  volume::volume_copy c;
  if (int rc = target.copy_begin(base::MANIFEST_NAME, &c)) return rc;
  size_t done = 0;
  while (done < text.size()) {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(text.size() - done, 1 << 20));
    uint32_t stored = 0;
    if (int rc = target.copy_write(&c, text.data() + done, n, &stored)) {
      target.copy_discard(&c);
      return rc;
    }
    done += n;
  }
  platform::file_identity made;
  return volume::copy_commit(target, &c, &made);
}

}  // namespace pako::copy
