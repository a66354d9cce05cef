// Every file accounted for: the files a run leaves uncopied for an error
// (a destination refused, a write given up, a copy that could not be
// flushed, a source that changed while it was copied), each with its
// reason, listed at the end of the run. Files passed over as intended (too
// large for the volumes, not a usable file) are not listed. Owned by the
// run; main thread.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace pako::base {

// Why a name was passed over as intended: not copied, and the status
// stays 0.
enum class passed_reason {
  NOT_FOUND,     // no such file, or a pattern that matched nothing
  NOT_REGULAR,   // a FIFO, a device, a socket
  LINK,          // a symbolic link (never followed)
  DIRECTORY,     // a directory named without /S
  DRIVE_ITSELF,  // the target drive's own place, inside a tree
  EMPTY,         // 0 bytes
  OVER_LIMIT,    // larger than PAKO_MAX_FILE_SIZE
  OVER_VOLUME,   // larger than the volume in the drive
};

// A name passed over: as given, shown when reported.
struct passed_name {
  passed_reason why;
  std::string name;
};

class account {
 public:
  // Notes that `name` was passed over, and why.
  void passed_over(passed_reason why, const std::string& name) {
    passed_.push_back({why, name});
  }
  const std::vector<passed_name>& passed() const { return passed_; }
  // Notes that the file `name` was left uncopied, and why (a short text,
  // shown as it stands after the name).
  void not_copied(const std::string& name, const std::string& reason);
  // Notes that the file `name` is on the volume but /M could not remove its
  // source, and why.
  void not_removed(const std::string& name, const std::string& reason);
  // Notes that the copy of `name` is on the volume but /V could not read it
  // back from the medium, and why.
  void not_verified(const std::string& name, const std::string& reason);
  // How many files were noted so far as not copied.
  uint32_t count() const { return static_cast<uint32_t>(missing_.size()); }
  // At the end of a run: for each kind of note taken, a heading ("N file(s)
  // not copied:", "N source(s) not removed:", "N file(s) copied but not
  // verified:") and a line per file, "  NAME: reason", on the console and in
  // the log. Returns whether any were: the run then ends with status 3.
  bool report() const;

 private:
  struct noted_file {
    std::string name;  // as shown: the table's name is emptied when retired
    std::string reason;
  };
  std::vector<noted_file> missing_, kept_, unverified_;
  std::vector<passed_name> passed_;
};

}  // namespace pako::base
