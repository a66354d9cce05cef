// Every file accounted for: what a run copied (files, bytes, volumes), the
// names it passed over as intended (no such file, not a regular file, too
// large, ...), each with its reason, and the files it left uncopied for an
// error (a destination refused, a write given up, a copy that could not be
// flushed, a source that changed while it was copied). Reported at the end
// of the run, on the console and in the log; a run ended by a signal
// reports what it has so far. Owned by the run; written on the main
// thread (or on the writer while the main thread waits for it).
//
// A signal handler reads the account (report_on_signal): entries are only
// ever appended, each published whole before it counts, in blocks that
// never move, so the handler can walk them at any moment without a lock
// or an allocation.
#pragma once

#include <stdint.h>

#include <atomic>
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
  UNREADABLE,    // cannot be opened for reading (the detail says why)
};

// A name passed over: as given, and a detail shown after it ("" for none).
struct passed_name {
  passed_reason why;
  std::string name;
  std::string detail;
};

// An append-only list a signal handler may walk while it grows: blocks of
// entries linked once full, each entry counted only once it is written.
// One writer at a time.
template <typename T>
class append_list {
 public:
  append_list() = default;
  ~append_list();
  append_list(const append_list&) = delete;
  append_list& operator=(const append_list&) = delete;

  void push(const T& item);
  size_t size() const { return size_.load(std::memory_order_acquire); }
  // Calls f on every entry published so far, in order.
  template <typename F>
  void each(F f) const {
    for (const block* b = &first_; b; b = b->next.load(std::memory_order_acquire)) {
      size_t n = b->used.load(std::memory_order_acquire);
      for (size_t i = 0; i < n; i++) f(b->items[i]);
    }
  }

 private:
  static constexpr size_t BLOCK = 64;
  struct block {
    T items[BLOCK];
    std::atomic<size_t> used{0};
    std::atomic<block*> next{nullptr};
  };
  block first_;
  block* last_ = &first_;
  std::atomic<size_t> size_{0};
};

class account {
 public:
  account() = default;
  ~account();
  account(const account&) = delete;
  account& operator=(const account&) = delete;

  // Notes that `name` was passed over, and why; `detail` (the system's
  // reason, say) is shown after it.
  void passed_over(passed_reason why, const std::string& name, const std::string& detail = "");
  // The names passed over so far, in order.
  std::vector<passed_name> passed() const;
  // Notes that the file `name` was left uncopied, and why (a short text,
  // shown as it stands after the name).
  void not_copied(const std::string& name, const std::string& reason);
  // Notes that the file `name` is on the volume but /M could not remove its
  // source, and why.
  void not_removed(const std::string& name, const std::string& reason);
  // Notes that the copy of `name` is on the volume but /V could not read it
  // back from the medium, and why.
  void not_verified(const std::string& name, const std::string& reason);
  // How many files were noted as not copied so far.
  uint32_t count() const { return static_cast<uint32_t>(missing_.size()); }
  // A copy of `bytes` is on the medium; a volume received its first copy.
  void copied(uint64_t bytes);
  void volume_used();
  uint64_t files_copied() const { return files_.load(); }
  // The largest file admitted (PAKO_MAX_FILE_SIZE), for the reason shown.
  void set_max_file_size(uint64_t bytes) { max_file_size_ = bytes; }
  // The run lists instead of copying (/N): the first line says so.
  void set_listing() { listing_ = true; }

  // At the end of a run, on the console and in the log: "Copied N files (B
  // bytes) onto V diskettes." (one line when that is all), then the names
  // passed over grouped by reason, then, when files were noted as not
  // copied, "N file(s) not copied:" and a line per file, "  NAME: reason";
  // likewise "N file(s) copied but not verified:" and "N source(s) not
  // removed:". Returns whether any of those were noted: the run then ends
  // with status 3.
  bool report() const;
  // From now on a run that ends otherwise than through report() says this
  // account as it stands after its last line, on the console and in the
  // log: a signal after "Interrupted by SIGNAME" (report_on_signal), a
  // fatal error (fatal.h) after its message (report_after_fatal). The
  // account must outlive the run (it is the run's).
  void report_on_signal() const;
  void report_after_fatal() const;

 private:
  struct passed_entry {
    passed_reason why;
    const char* name;    // as shown; owned by the account
    const char* detail;  // "" for none; owned
  };
  struct missing_entry {
    const char* name;  // as shown: the table's name is emptied when retired
    const char* reason;
  };
  friend struct account_writer;

  append_list<passed_entry> passed_;
  append_list<missing_entry> missing_, unverified_, kept_;
  std::atomic<uint64_t> files_{0};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> volumes_{0};
  uint64_t max_file_size_ = 0;
  bool listing_ = false;
};

// After a fatal error's message (or the one of a run that ends with 22):
// the account registered by report_after_fatal, if any, on a line of its
// own. Either thread.
void report_account_after_fatal(bool message_ended_line);

// From now on a signal that ends the run writes "Interrupted by SIGNAME"
// (and the account, once one is registered) on the console and in the log.
void report_interruptions();

}  // namespace pako::base
