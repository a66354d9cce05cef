#include "platform/sys.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/msdos_fs.h>
#include <sys/inotify.h>
#endif

#include <atomic>

namespace pako::platform {
namespace {

int real_start_writeback(int fd, off_t offset, off_t len) {
#ifdef SYNC_FILE_RANGE_WRITE
  return ::sync_file_range(fd, offset, len, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd, (void)offset, (void)len;
  return 0;
#endif
}

int real_fat_attributes(int fd, uint32_t* attr) {
#ifdef FAT_IOCTL_GET_ATTRIBUTES
  return ::ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, attr);
#else
  (void)fd, (void)attr;
  errno = ENOTTY;
  return -1;
#endif
}

int real_statx(int dirfd, const char* path, int flags, unsigned int mask,
               struct statx* st) {
#ifdef STATX_BASIC_STATS
  return ::statx(dirfd, path, flags, mask, st);
#else
  (void)dirfd, (void)path, (void)flags, (void)mask, (void)st;
  errno = ENOSYS;
  return -1;
#endif
}

#ifdef __linux__
int real_inotify_init1(int flags) { return ::inotify_init1(flags); }
int real_inotify_add_watch(int fd, const char* path, uint32_t mask) {
  return ::inotify_add_watch(fd, path, mask);
}
int real_inotify_rm_watch(int fd, int wd) { return ::inotify_rm_watch(fd, wd); }
#else
int real_inotify_init1(int) {
  errno = ENOSYS;
  return -1;
}
int real_inotify_add_watch(int, const char*, uint32_t) {
  errno = ENOSYS;
  return -1;
}
int real_inotify_rm_watch(int, int) {
  errno = ENOSYS;
  return -1;
}
#endif

int real_syncfs(int fd) {
#ifdef __linux__
  return ::syncfs(fd);
#else
  (void)fd;
  ::sync();
  return 0;
#endif
}

int real_drop_cache(int fd) {
  int rc = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  if (rc == 0) return 0;
  errno = rc;
  return -1;
}

// fcntl is variadic in libc too.
int real_fcntl(int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); }

int real_link_open(int fd, int dirfd, const char* name) {
#ifdef AT_EMPTY_PATH
  // The descriptor itself, where the system lets this process link what it
  // opened (Linux 6.10 on, or with CAP_DAC_READ_SEARCH): a lookup through
  // /proc for every copy costs more than the link. Refused (ENOENT), it is
  // not asked again.
  static std::atomic<bool> by_descriptor{true};
  if (by_descriptor.load(std::memory_order_relaxed)) {
    if (::linkat(fd, "", dirfd, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM && errno != EINVAL) return -1;
    by_descriptor.store(false, std::memory_order_relaxed);
  }
#endif
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return ::linkat(AT_FDCWD, path, dirfd, name, AT_SYMLINK_FOLLOW);
}

// openat is variadic in libc; give the table a fixed signature.
int real_openat(int dirfd, const char* path, int flags, mode_t mode) {
  return ::openat(dirfd, path, flags, mode);
}

const sys_table kReal = {
    .openat = real_openat,
    .close = ::close,
    .read = ::read,
    .write = ::write,
    .lseek = ::lseek,
    .fstat = ::fstat,
    .fstatat = ::fstatat,
    .fsync = ::fsync,
    .syncfs = real_syncfs,
    .drop_cache = real_drop_cache,
    .start_writeback = real_start_writeback,
    .fat_attributes = real_fat_attributes,
    .unlinkat = ::unlinkat,
    .link_open = real_link_open,
    .fchmod = ::fchmod,
    .ftruncate = ::ftruncate,
    .fstatvfs = ::fstatvfs,
    .fdopendir = ::fdopendir,
    .readdir = ::readdir,
    .closedir = ::closedir,
    .getcwd = ::getcwd,
    .fopen = ::fopen,
    .fdopen = ::fdopen,
    .malloc = ::malloc,
    .pthread_mutex_init = ::pthread_mutex_init,
    .pthread_cond_init = ::pthread_cond_init,
    .pthread_create = ::pthread_create,
    .isatty = ::isatty,
    .tcgetattr = ::tcgetattr,
    .tcsetattr = ::tcsetattr,
    .posix_spawnp = ::posix_spawnp,
    .waitpid = ::waitpid,
    .clock_gettime = ::clock_gettime,
    .uname = ::uname,
    .sigaction = ::sigaction,
    .renameat = ::renameat,
    .futimens = ::futimens,
    .mkdirat = ::mkdirat,
    .statx = real_statx,
    .fstatfs = ::fstatfs,
    .flock = ::flock,
    .fcntl = real_fcntl,
    .poll = ::poll,
    .inotify_init1 = real_inotify_init1,
    .inotify_add_watch = real_inotify_add_watch,
    .inotify_rm_watch = real_inotify_rm_watch,
    .nanosleep = ::nanosleep,
    .tcflush = ::tcflush,
    .realpath = ::realpath,
    .getpid = ::getpid,
    .kill = ::kill,
    .getrlimit = ::getrlimit,
    .socket = ::socket,
    .bind = ::bind,
    .listen = ::listen,
    .connect = ::connect,
    .getsockopt = ::getsockopt,
    ._exit = ::_exit,
};

}  // namespace

sys_table sys = kReal;

const sys_table& sys_real() { return kReal; }

}  // namespace pako::platform
