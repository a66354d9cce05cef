#include "volume/group_commit.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <utility>

#include "platform/error.h"
#include "platform/sys.h"
#include "volume/drive.h"
#include "volume/file_system.h"
#include "volume/volume_copy.h"

namespace pako::volume {

using platform::error_from_errno;
using platform::file_identity;
using platform::sys;

namespace {

// A descriptor of the copy for reading: an unnamed one's own (not to be
// closed), a named one opened afresh. -1 and errno when it cannot be.
int copy_reopen(const temp_file& t) {
  if (t.unnamed) return t.fd;
  return sys.openat(t.dirfd, t.name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0);
}

// Flushes the copies (one syncfs where the drive commits in groups, else
// each copy not flushed yet); an error for each that could not be.
std::vector<int> flush_copies(drive& d, const std::vector<volume_copy>& copies) {
  std::vector<int> errors(copies.size(), 0);
  if (copies.empty()) return errors;
  const int dirfd = copies[0].temp.dirfd;
  if (d.commits_in_groups()) {
    if (sys.syncfs(dirfd) != 0) errors.assign(copies.size(), error_from_errno());
    return errors;
  }
  for (size_t i = 0; i < copies.size(); i++) {
    const temp_file& t = copies[i].temp;
    if (copies[i].flushed >= 0) {
      errors[i] = copies[i].flushed;
      continue;
    }
    int fd = copy_reopen(t);
    if (fd < 0 || sys.fsync(fd) != 0) errors[i] = error_from_errno();
    if (fd >= 0 && !t.unnamed && sys.close(fd) != 0 && errors[i] == 0)
      errors[i] = error_from_errno();
  }
  return errors;
}

// Reads a flushed copy back from the medium: whether it holds what was
// written. *unverified says why it could not be read from the medium itself
// (its pages could not be dropped), when that is so.
bool read_back_matches(const volume_copy& c, std::vector<char>* buffer, std::string* unverified) {
  int fd = copy_reopen(c.temp);
  if (fd < 0 || (c.temp.unnamed && sys.lseek(fd, 0, SEEK_SET) != 0)) return false;
  // Flushed pages are clean: dropped, they are read again from the medium.
  if (sys.drop_cache(fd) != 0 && unverified->empty())
    *unverified = std::string("past its own cached pages: ") + strerror(errno);
  base::sha256 sum;
  uint64_t total = 0;
  bool ok = true;
  for (;;) {
    ssize_t got = sys.read(fd, buffer->data(), buffer->size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    sum.add(buffer->data(), static_cast<size_t>(got));
    total += static_cast<uint64_t>(got);
  }
  if (!c.temp.unnamed) sys.close(fd);
  return ok && total == c.written && sum.digest() == c.sum.digest();
}

// One commit of a drive's copies, the volume flushed.
struct commit_run {
  drive& d;
  bool verify;
  const replace_check& check;
  std::vector<char> buffer;  // for reading copies back
  std::string unreached;     // under verify: why the medium is out of reach, if it is
  // What the commit put under names so far, and from what (their origins).
  std::vector<std::pair<file_identity, const file_identity*>> made_now;

  // The copy took its name: noted as made in this commit. True.
  bool committed(volume_copy& c, commit_result* r) {
    r->kind = commit_result::COMMITTED;
    if (verify) r->sha256 = base::sha256::hex(c.sum.digest());
    made_now.push_back({r->made, &c.origin});
    return true;
  }

  // One copy (r->error says how the flush went for it): read back under
  // verify, its destination looked at and checked, renamed. True when it
  // took its name; otherwise removed.
  bool commit_one(volume_copy& c, size_t which, commit_result* r) {
    // The directory it goes into, made when it began.
    int into = -1;
    if (r->error == 0 && !c.temp.dest_dir.empty()) {
      r->error = d.open_dir(c.temp.dest_dir, &into);
      c.temp.into = into;
    }
    bool done = commit_into(c, which, r);
    if (into >= 0) sys.close(into);
    return done;
  }

  bool commit_into(volume_copy& c, size_t which, commit_result* r) {
    if (r->error == 0 && verify) {
      r->unverified = unreached;
      if (!read_back_matches(c, &buffer, &r->unverified)) r->kind = commit_result::DIFFERS;
    }
    // An unnamed copy takes its name, or finds it taken (EEXIST) and is
    // named to replace what stands there as a named copy does.
    if (r->error == 0 && r->kind == commit_result::NOT_FLUSHED && c.temp.unnamed) {
      int rc = temp_link(&c.temp, &r->made);
      const bool linked = rc == 0;
      if (rc == EEXIST) rc = temp_name_now(&c.temp);
      if (!c.temp.unnamed) d.copy_named(&c);  // named: walks see it now
      r->error = rc;
      if (linked) return committed(c, r);
    }
    // The destination, looked at once for the check and the rename.
    file_identity existing;
    if (r->error == 0 && r->kind == commit_result::NOT_FLUSHED) {
      int look = platform::entry_identify(c.temp.dest_fd(), c.temp.leaf.c_str(), &existing);
      if (look == ENOENT) existing = file_identity{};
      else if (look != 0) r->error = look;
    }
    if (r->error == 0 && r->kind == commit_result::NOT_FLUSHED && existing.ino != 0) {
      const file_identity* made_from = nullptr;
      for (const auto& [made, origin] : made_now)
        if (platform::same_file(made, existing)) made_from = origin;
      if (!check(which, existing, made_from)) r->kind = commit_result::REFUSED;
    }
    if (r->error == 0 && r->kind == commit_result::NOT_FLUSHED) {
      temp_outcome done;
      r->error = temp_rename(&c.temp, &r->made, &done, &existing);
      if (done.replaced) d.replaced(done.replaced_size);
      if (r->error == 0) return committed(c, r);
    }
    // Refused for room (or as read-only) at the last step: the volume is
    // spent, not the copy given up.
    if (r->kind == commit_result::NOT_FLUSHED && volume_spent(r->error))
      r->kind = commit_result::NO_ROOM;
    d.copy_discard(&c);
    return false;
  }
};

}  // namespace

namespace {

// The directories copies went into: each takes its source's time once what
// goes into it is in place, and is flushed, so that the names in it are on
// the medium. The first error, or 0.
int settle_dirs(drive& d, const std::vector<touched_dir>& dirs) {
  int first = 0;
  for (const touched_dir& t : dirs) {
    int fd;
    int rc = d.open_dir(t.path, &fd);
    if (rc == 0) {
      if (t.keep_time) {
        const timespec times[2] = {t.mtime, t.mtime};
        sys.futimens(fd, times);
      }
      if (sys.fsync(fd) != 0) rc = error_from_errno();
      sys.close(fd);
    }
    if (rc && !first) first = rc;
  }
  return first;
}

}  // namespace

std::vector<commit_result> commit_pending(drive& d, bool verify, const replace_check& check) {
  std::vector<volume_copy> copies = d.take_pending();
  std::vector<commit_result> results(copies.size());
  std::vector<touched_dir> dirs = d.take_touched();
  if (copies.empty()) {
    // Directories made alone (they hold nothing to copy) are flushed too.
    int fd;
    if (!dirs.empty() && d.root(&fd) == 0 && settle_dirs(d, dirs) == 0) sys.fsync(fd);
    return results;
  }
  const int dirfd = copies[0].temp.dirfd;
  std::vector<int> errors = flush_copies(d, copies);
  commit_run run{d, verify, check, std::vector<char>(verify ? 1 << 16 : 0), {}, {}};
  // Through FUSE the copies' pages are not all: the daemon reads its
  // medium through a cache of its own, dropped once for them all.
  std::string medium;
  if (verify)
    if (int rc = drop_medium_cache(dirfd, &medium))
      run.unreached = "past the cache of " + medium + ": " + strerror(rc);
  bool renamed = false;
  for (size_t i = 0; i < copies.size(); i++) {
    results[i].error = errors[i];
    renamed |= run.commit_one(copies[i], i, &results[i]);
  }
  // The names are on the medium only once their directory is.
  int rc = renamed ? settle_dirs(d, dirs) : 0;
  if (renamed && rc == 0 && sys.fsync(dirfd) != 0) rc = error_from_errno();
  if (rc) {
    for (commit_result& r : results)
      if (r.kind == commit_result::COMMITTED)
        r = commit_result{commit_result::NOT_FLUSHED, rc, {}, {}, {}};
  }
  return results;
}

int copy_commit(drive& d, volume_copy* c, file_identity* made) {
  if (int rc = d.copy_finish(c)) return rc;
  std::vector<commit_result> r =
      commit_pending(d, false, [](size_t, const file_identity&, const file_identity*) { return true; });
  const commit_result& mine = r.back();
  *made = mine.made;
  if (mine.kind == commit_result::COMMITTED) return 0;
  return mine.kind == commit_result::DIFFERS ? EILSEQ : mine.error;
}

}  // namespace pako::volume
