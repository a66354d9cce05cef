#include "volume/drives.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>

#include "platform/error.h"
#include "platform/process.h"
#include "platform/sys.h"
#include "volume/drive.h"
#include "volume/kinds.h"

namespace pako::volume {

using platform::error_from_errno;
using platform::sys;

namespace {

std::string absolute_root(const char* value) {
  std::string root = value;
  if (root[0] != '/') {
    // Relative to where we started: later host chdirs must not move a drive.
    char buf[PATH_MAX];
    if (sys.getcwd(buf, sizeof buf)) root = std::string(buf) + "/" + root;
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// The drive's directory as it stands at start-up, every symbolic link on
// the way resolved once; later lookups never follow one. A folder volume's
// directory may be missing then: its parent is resolved instead.
std::string resolved_root(const std::string& root, bool folder, int* error) {
  char buf[PATH_MAX];
  if (sys.realpath(root.c_str(), buf)) return buf;
  *error = error_from_errno();
  if (!folder) return root;
  size_t slash = root.rfind('/');
  if (slash == std::string::npos || slash == 0) return root;
  if (!sys.realpath(root.substr(0, slash).c_str(), buf)) return root;
  std::string parent = buf;
  return (parent == "/" ? "" : parent) + root.substr(slash);
}

}  // namespace

bool parse_size(const char* text, uint64_t* bytes) {
  if (!text || !isdigit(static_cast<unsigned char>(*text))) return false;
  uint64_t v = 0;
  const char* p = text;
  for (; isdigit(static_cast<unsigned char>(*p)); p++) {
    uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  uint64_t scale = 1;
  if (*p == 'K' || *p == 'k') scale = 1024, p++;
  else if (*p == 'M' || *p == 'm') scale = 1048576, p++;
  else if (*p == 'G' || *p == 'g') scale = uint64_t{1} << 30, p++;
  else if (*p == 'T' || *p == 't') scale = uint64_t{1} << 40, p++;
  if (*p) return false;
  if (v > UINT64_MAX / scale) return false;
  *bytes = v * scale;
  return true;
}

drives::drives() {
  for (drive_failure& f : failure_) f.kind = drive_failure::UNMAPPED;
}

drives::~drives() = default;

void drives::load_environment() {
  for (int i = 0; i < COUNT; i++) load(i);
}

drive& drives::map(char letter, std::unique_ptr<volume_kind> kind) {
  const int i = letter - 'A';
  drive_[i] = std::make_unique<drive>(letter, std::move(kind), &needed_);
  failure_[i] = drive_failure{};
  return *drive_[i];
}

void drives::load(int i) {
  const char letter = static_cast<char>('A' + i);
  std::string var = std::string("PAKO_DRIVE_") + letter;
  drive_[i].reset();
  drive_failure& why = failure_[i];
  why = drive_failure{};
  const char* value = platform::env_get(var.c_str());
  if (!value || !*value) {
    why.kind = drive_failure::UNMAPPED;
    return;
  }
  int error = 0;
  if (const char* size = platform::env_get((var + "_SIZE").c_str())) {
    uint64_t bytes = 0;
    std::string root = resolved_root(absolute_root(value), true, &error);
    why.value = root;
    if (!parse_size(size, &bytes)) {
      why.kind = drive_failure::BAD_SIZE;
      return;
    }
    map(letter, make_folder_volume(root, bytes / FOLDER_UNIT * FOLDER_UNIT));
    failure_[i].value = root;
    return;
  }
  std::string root = resolved_root(absolute_root(value), false, &error);
  why.value = root;
  // A mount point, or the device whose file system is the volume.
  struct stat st;
  if (error == 0 && sys.fstatat(AT_FDCWD, root.c_str(), &st, 0) != 0) error = error_from_errno();
  if (error == 0 && S_ISBLK(st.st_mode)) {
    map(letter, make_device_volume(root, st.st_rdev));
    failure_[i].value = root;
    return;
  }
  if (error == 0 && !S_ISDIR(st.st_mode)) error = ENOTDIR;
  if (error) {
    why.kind = drive_failure::BAD_VALUE;
    why.error = error;
    return;
  }
  map(letter, make_mount_volume(root));
  failure_[i].value = root;
}

drive* drives::find(char letter, drive_failure* why) const {
  if (letter < 'A' || letter > 'Z') {
    if (why) *why = drive_failure{drive_failure::UNMAPPED, 0, ""};
    return nullptr;
  }
  const int i = letter - 'A';
  if (why) *why = failure_[i];
  return drive_[i].get();
}

}  // namespace pako::volume
