// PLACEHOLDER: being written.
#include "platform/files.h"
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>
#include "platform/sys.h"
namespace pako::platform {
int file_open_read(const char* n) { return sys.openat(AT_FDCWD, n, O_RDONLY, 0); }
int file_create(const char* n) { return sys.openat(AT_FDCWD, n, O_WRONLY | O_CREAT | O_TRUNC, 0666); }
int64_t file_length(int h) { struct stat st; return sys.fstat(h, &st) ? -1 : st.st_size; }
int32_t file_read(int h, void* b, uint32_t n) { return sys.read(h, b, n); }
int file_write(int h, const void* b, uint32_t n, uint32_t* s) { ssize_t w = sys.write(h, b, n); *s = w > 0 ? w : 0; return w == (ssize_t)n ? 0 : -1; }
int file_eof(int) { return 1; }
int file_sync(int h) { return sys.fsync(h); }
int file_close(int h) { return sys.close(h); }
FILE* log_open(const char* n) { return sys.fopen(n, "w+"); }
int path_delete(const char* n) { return sys.unlinkat(AT_FDCWD, n, 0); }
int path_make_writable(const char*) { return -1; }
int dir_change(const char*) { return -1; }
int dir_remove(const char*) { return -1; }
}
