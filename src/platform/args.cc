#include "platform/args.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include "platform/drives.h"
#include "platform/files.h"
#include "platform/find.h"
#include "platform/sys.h"

namespace pako::platform {
namespace {

// Appends the plain files a pattern matches; false when it matches none.
bool expand(const std::string& arg, std::vector<std::string>* out) {
  size_t wild = arg.find_first_of("*?");
  size_t sep = arg.find_last_of("\\/:", wild);
  std::string prefix = sep == std::string::npos ? "" : arg.substr(0, sep + 1);
  HDIR h = HDIR_CREATE;
  FILEFINDBUF3 buf;
  uint32_t count = 1;
  if (DosFindFirst(arg.c_str(), &h, FILE_NORMAL, &buf, sizeof buf, &count,
                   FIL_STANDARD) != 0)
    return false;
  do {
    out->push_back(prefix + buf.achName);
    count = 1;
  } while (DosFindNext(h, &buf, sizeof buf, &count) == 0);
  DosFindClose(h);
  return true;
}

}  // namespace

std::vector<std::string> expand_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; i++) {
    const char* a = argv[i];
    if (i == 0 || !strpbrk(a, "*?") || path_exists(a) || !expand(a, &args))
      args.push_back(a);
  }
  return args;
}

}  // namespace pako::platform
