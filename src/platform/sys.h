// The system calls PAKO makes. Every one goes through this table, so a test
// (or the fault injector, fault.h) can make any of them fail without touching
// the code that calls it. Entries keep the conventions of the call they stand
// for: -1 and errno for most, an error number for the pthread calls.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <stdint.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>

namespace pako::platform {

struct sys_table {
  int (*openat)(int dirfd, const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buf, size_t n);
  ssize_t (*write)(int fd, const void* buf, size_t n);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*fstat)(int fd, struct stat* st);
  int (*fstatat)(int dirfd, const char* path, struct stat* st, int flags);
  int (*fsync)(int fd);
  // Flushes the whole file system that fd is on (syncfs on Linux; sync
  // elsewhere).
  int (*syncfs)(int fd);
  // Drops a file's clean cached pages, so that the next read comes from
  // the medium (posix_fadvise POSIX_FADV_DONTNEED): 0, or -1 and errno.
  int (*drop_cache)(int fd);
  // Starts writing a range of a file to the medium without waiting for it
  // (sync_file_range on Linux; does nothing elsewhere). A hint: 0 or -1.
  int (*start_writeback)(int fd, off_t offset, off_t len);
  // The FAT attribute byte of an open file or directory (the FAT ioctl on
  // Linux): 0, or -1 with ENOTTY where the file system is not FAT.
  int (*fat_attributes)(int fd, uint32_t* attr);
  int (*unlinkat)(int dirfd, const char* path, int flags);
  // Gives the open file fd (unnamed: O_TMPFILE) the name `name` in dirfd,
  // failing with EEXIST when the name is taken (linkat through
  // /proc/self/fd, which needs no privilege): 0, or -1 and errno.
  int (*link_open)(int fd, int dirfd, const char* name);
  int (*fchmod)(int fd, mode_t mode);
  int (*ftruncate)(int fd, off_t length);
  int (*fstatvfs)(int fd, struct statvfs* st);
  DIR* (*fdopendir)(int fd);
  struct dirent* (*readdir)(DIR* dir);
  int (*closedir)(DIR* dir);
  char* (*getcwd)(char* buf, size_t n);
  FILE* (*fopen)(const char* path, const char* mode);
  FILE* (*fdopen)(int fd, const char* mode);
  void* (*malloc)(size_t n);
  int (*pthread_mutex_init)(pthread_mutex_t* m, const pthread_mutexattr_t* a);
  int (*pthread_cond_init)(pthread_cond_t* c, const pthread_condattr_t* a);
  int (*pthread_create)(pthread_t* t, const pthread_attr_t* a,
                        void* (*fn)(void*), void* arg);
  int (*isatty)(int fd);
  int (*tcgetattr)(int fd, struct termios* t);
  int (*tcsetattr)(int fd, int when, const struct termios* t);
  int (*posix_spawnp)(pid_t* pid, const char* file,
                      const posix_spawn_file_actions_t* actions,
                      const posix_spawnattr_t* attr, char* const argv[],
                      char* const envp[]);
  pid_t (*waitpid)(pid_t pid, int* status, int options);
  int (*clock_gettime)(clockid_t clock, struct timespec* ts);
  int (*uname)(struct utsname* u);
  int (*sigaction)(int sig, const struct sigaction* act,
                   struct sigaction* old);
  int (*renameat)(int olddirfd, const char* oldpath, int newdirfd,
                  const char* newpath);
  int (*futimens)(int fd, const struct timespec times[2]);
  int (*mkdirat)(int dirfd, const char* path, mode_t mode);
  // statx on Linux; -1 with ENOSYS elsewhere.
  int (*statx)(int dirfd, const char* path, int flags, unsigned int mask,
               struct statx* st);
  int (*fstatfs)(int fd, struct statfs* st);
  int (*flock)(int fd, int op);
  // fcntl with an int argument (F_GETFL, F_SETFL, F_GETFD, F_SETFD).
  int (*fcntl)(int fd, int cmd, int arg);
  int (*poll)(struct pollfd* fds, nfds_t n, int timeout_ms);
  // inotify on Linux; -1 with ENOSYS elsewhere.
  int (*inotify_init1)(int flags);
  int (*inotify_add_watch)(int fd, const char* path, uint32_t mask);
  int (*inotify_rm_watch)(int fd, int wd);
  int (*nanosleep)(const struct timespec* req, struct timespec* rem);
  int (*tcflush)(int fd, int queue);
  char* (*realpath)(const char* path, char* resolved);
  pid_t (*getpid)();
  int (*kill)(pid_t pid, int sig);
  int (*getrlimit)(int resource, struct rlimit* limit);
  // Sockets: the drive locks' names (platform/lock.h).
  int (*socket)(int domain, int type, int protocol);
  int (*bind)(int fd, const struct sockaddr* addr, socklen_t len);
  int (*listen)(int fd, int backlog);
  int (*connect)(int fd, const struct sockaddr* addr, socklen_t len);
  int (*getsockopt)(int fd, int level, int name, void* value, socklen_t* len);
  // Ends the process without running atexit handlers or destructors.
  void (*_exit)(int status);
};

// The live table. It starts out holding the real calls. Written by a test or
// fault_install on the main thread before other threads start; read by all.
// Process-wide: it is the seam every system call of either thread goes
// through.
extern sys_table sys;

// The real calls, for a test that wants to put an entry back.
const sys_table& sys_real();

}  // namespace pako::platform
