#include "platform/sys.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace pako::platform {
namespace {

// openat is variadic in libc; give the table a fixed signature.
int real_openat(int dirfd, const char* path, int flags, mode_t mode) {
  return ::openat(dirfd, path, flags, mode);
}

const sys_table kReal = {
    real_openat,  ::close,        ::read,      ::write,
    ::lseek,      ::fstat,        ::fstatat,   ::fsync,
    ::unlinkat,   ::fchmod,       ::fstatvfs,  ::fdopendir,
    ::readdir,    ::closedir,     ::getcwd,    ::chdir,
    ::fopen,      ::malloc,       ::pthread_mutex_init,
    ::pthread_cond_init,          ::pthread_create,
    ::isatty,     ::tcgetattr,    ::tcsetattr, ::posix_spawnp,
    ::waitpid,    ::clock_gettime, ::uname,
};

}  // namespace

sys_table sys = kReal;

const sys_table& sys_real() { return kReal; }

}  // namespace pako::platform
