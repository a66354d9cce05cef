#include "platform/drives.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/mount_table.h"
#include "platform/sys.h"

namespace pako::platform {
namespace {


// The drive a name's "X:" prefix names, or '\0' when it has none that
// is mapped. *why says what is wrong with a mapped drive that cannot be used.
char prefix_letter(const char* name, bool* unusable) {
  *unusable = false;
  if (!isalpha(static_cast<unsigned char>(name[0])) || name[1] != ':') return '\0';
  char letter = static_cast<char>(toupper(static_cast<unsigned char>(name[0])));
  drive_failure why;
  if (volume_of_drive(letter, &why)) return letter;
  if (why.kind == drive_failure::UNMAPPED) return '\0';
  *unusable = true;
  return letter;
}

// Turns the drive-relative text of a name into parts below the drive root,
// lexically. Returns 0 or EINVAL.
int drive_parts(const char* rest, std::vector<std::string>* parts) {
  parts->clear();
  const char* p = rest;
  while (*p) {
    const char* end = p;
    while (*end && *end != '\\' && *end != '/') end++;
    std::string part(p, end);
    if (part.find(':') != std::string::npos) return EINVAL;
    if (part == "..") {
      if (!parts->empty()) parts->pop_back();
    } else if (!part.empty() && part != ".") {
      parts->push_back(part);
    }
    p = *end ? end + 1 : end;
  }
  return 0;
}

// Opens the directory `count` parts down from the volume's root, never
// through a symbolic link. Returns 0 with *fd open, or an error number.
int open_parts(const volume& v, const std::vector<std::string>& parts, size_t count, int* fd) {
  int rc = v.open(fd);
  if (rc) return rc;
  for (size_t i = 0; i < count; i++) {
    int next;
    rc = open_child(*fd, parts[i].c_str(), &next);
    sys.close(*fd);
    *fd = -1;
    if (rc) return rc;
    *fd = next;
  }
  return 0;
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

int name_resolve(const char* name, resolved* out) {
  *out = resolved{};
  bool unusable;
  char letter = prefix_letter(name, &unusable);
  if (unusable) return EINVAL;
  if (!letter) {
    out->dirfd = AT_FDCWD;
    out->leaf = name;
    return 0;
  }
  std::vector<std::string> parts;
  if (int rc = drive_parts(name + 2, &parts)) return rc;
  volume* v = volume_of_drive(letter);
  size_t dirs = parts.empty() ? 0 : parts.size() - 1;
  if (int rc = open_parts(*v, parts, dirs, &out->dirfd)) {
    out->dirfd = -1;
    return rc;
  }
  out->vol = v;
  if (!parts.empty()) out->leaf = parts.back();
  return 0;
}

void resolved_close(resolved* r) {
  if (r->dirfd >= 0) sys.close(r->dirfd);
  r->dirfd = -1;
}

}  // namespace pako::platform
