#include "base/account.h"

#include <string.h>

#include "base/log.h"
#include "base/shown.h"
#include "platform/console.h"
#include "platform/signals.h"

namespace pako::base {

template <typename T>
append_list<T>::~append_list() {
  for (block* b = first_.next.load(); b;) {
    block* next = b->next.load();
    delete b;
    b = next;
  }
}

template <typename T>
void append_list<T>::push(const T& item) {
  size_t n = last_->used.load(std::memory_order_relaxed);
  if (n == BLOCK) {
    block* b = new block;
    b->items[0] = item;
    b->used.store(1, std::memory_order_relaxed);
    last_->next.store(b, std::memory_order_release);
    last_ = b;
  } else {
    last_->items[n] = item;
    last_->used.store(n + 1, std::memory_order_release);
  }
  size_.fetch_add(1, std::memory_order_release);
}

namespace {

// A heap copy that lives as long as the account (never freed while a
// signal handler might read it).
const char* keep_text(const std::string& s) {
  char* copy = new char[s.size() + 1];
  memcpy(copy, s.c_str(), s.size() + 1);
  return copy;
}

// The account a run that ends otherwise than at its normal end reports,
// and how far its report got: a signal that comes before the report is
// out (not begun, or cut short by the signal itself) writes it whole.
// Process-wide: fatal and the signal handler read them.
std::atomic<const account*> signalled_account{nullptr};
std::atomic<const account*> fatal_account{nullptr};
enum report_state { NOT_REPORTED, REPORTING, REPORTED };
std::atomic<int> reported{NOT_REPORTED};

constexpr passed_reason REASONS[] = {
    passed_reason::NOT_FOUND,    passed_reason::UNREADABLE, passed_reason::NOT_REGULAR,
    passed_reason::LINK,         passed_reason::DIRECTORY,  passed_reason::DRIVE_ITSELF,
    passed_reason::EMPTY,        passed_reason::OVER_LIMIT, passed_reason::OVER_VOLUME,
};

const char* heading(passed_reason why) {
  switch (why) {
    case passed_reason::NOT_FOUND: return "no such file, or a pattern that matched nothing";
    case passed_reason::UNREADABLE: return "cannot be opened for reading";
    case passed_reason::NOT_REGULAR: return "not a regular file (a FIFO, a device, a socket)";
    case passed_reason::LINK: return "a symbolic link, never followed";
    case passed_reason::DIRECTORY: return "a directory (/S copies folders)";
    case passed_reason::DRIVE_ITSELF: return "the target drive's own place";
    case passed_reason::EMPTY: return "empty (0 bytes)";
    case passed_reason::OVER_LIMIT: return "larger than PAKO_MAX_FILE_SIZE (";
    case passed_reason::OVER_VOLUME: return "larger than a whole diskette";
  }
  return "";
}

}  // namespace

// Writes the account a piece at a time through a small buffer, with
// nothing that allocates: to the console and the log as every other line
// goes there, or, from a signal handler, straight to their descriptors.
struct account_writer {
  explicit account_writer(bool from_signal) : raw(from_signal) {}
  ~account_writer() { flush(); }

  void put(const char* text) {
    for (; *text; text++) {
      if (used + 1 >= sizeof buffer) flush();
      buffer[used++] = *text;
    }
  }
  void number(uint64_t n) {
    char digits[24];
    char* p = digits + sizeof digits;
    *--p = '\0';
    do *--p = static_cast<char>('0' + n % 10);
    while ((n /= 10) != 0);
    put(p);
  }
  // "N file" or "N files".
  void count(uint64_t n, const char* one, const char* many) {
    number(n);
    put(" ");
    put(n == 1 ? one : many);
  }
  void flush() {
    if (used == 0) return;
    buffer[used] = '\0';
    if (raw) {
      platform::signal_write(1, buffer, used);
      if (log_handle() >= 0) platform::signal_write(log_handle(), buffer, used);
    } else {
      platform::con_write(buffer);
      log_text(buffer);
    }
    used = 0;
  }

  // The whole account.
  void write(const account& a) {
    const uint64_t files = a.files_.load();
    if (a.listing_) {
      put("Nothing copied: /N lists the arrangement only.\n");
    } else if (files == 0) {
      put("Nothing copied.\n");
    } else {
      put("Copied ");
      count(files, "file", "files");
      put(" (");
      count(a.bytes_.load(), "byte", "bytes");
      put(") onto ");
      count(a.volumes_.load(), "diskette.\n", "diskettes.\n");
    }
    if (size_t n = a.passed_.size()) {
      put("Passed over ");
      count(n, "name:\n", "names:\n");
      for (passed_reason why : REASONS) {
        bool any = false;
        a.passed_.each([&](const account::passed_entry& e) { any |= e.why == why; });
        if (!any) continue;
        put("  ");
        put(heading(why));
        if (why == passed_reason::OVER_LIMIT) count(a.max_file_size_, "byte)", "bytes)");
        put(":\n");
        a.passed_.each([&](const account::passed_entry& e) {
          if (e.why != why) return;
          put("    ");
          put(e.name);
          if (*e.detail) {
            put(": ");
            put(e.detail);
          }
          put("\n");
        });
      }
    }
    files_with(a.missing_, "file not copied:\n", "files not copied:\n");
    files_with(a.unverified_, "file copied but not verified:\n",
               "files copied but not verified:\n");
    files_with(a.kept_, "source not removed:\n", "sources not removed:\n");
  }

  // "N WHAT:" and a line per file, "  NAME: reason", when there are any.
  void files_with(const append_list<account::missing_entry>& list, const char* one,
                  const char* many) {
    if (size_t n = list.size()) {
      count(n, one, many);
      list.each([&](const account::missing_entry& e) {
        put("  ");
        put(e.name);
        put(": ");
        put(e.reason);
        put("\n");
      });
    }
  }

  const bool raw;
  char buffer[512];
  size_t used = 0;
};

namespace {

// What a terminating signal leaves on the console and in the log before
// the process ends. Async-signal-safe: it only reads what the account
// published and writes.
void last_words(int sig) {
  const char* name = platform::signal_name(sig);
  static const char prefix[] = "Interrupted by ";
  platform::signal_write(1, "\n", 1);
  for (int fd : {1, log_handle()}) {
    if (fd < 0) continue;
    platform::signal_write(fd, prefix, sizeof prefix - 1);
    platform::signal_write(fd, name, strlen(name));
    platform::signal_write(fd, "\n", 1);
  }
  const account* a = signalled_account.load();
  if (a && reported.load() != REPORTED) {
    account_writer w(true);
    w.write(*a);
  }
}

}  // namespace

account::~account() {
  const account* self = this;
  signalled_account.compare_exchange_strong(self, nullptr);
  self = this;
  fatal_account.compare_exchange_strong(self, nullptr);
  passed_.each([](const passed_entry& e) {
    delete[] e.name;
    delete[] e.detail;
  });
  for (const append_list<missing_entry>* list : {&missing_, &unverified_, &kept_})
    list->each([](const missing_entry& e) {
      delete[] e.name;
      delete[] e.reason;
    });
}

void account::passed_over(passed_reason why, const std::string& name, const std::string& detail) {
  passed_.push({why, keep_text(shown_name(name.c_str())), keep_text(detail)});
}

std::vector<passed_name> account::passed() const {
  std::vector<passed_name> out;
  passed_.each([&](const passed_entry& e) { out.push_back({e.why, e.name, e.detail}); });
  return out;
}

void account::not_copied(const std::string& name, const std::string& reason) {
  missing_.push({keep_text(shown_name(name.c_str())), keep_text(reason)});
}

void account::not_removed(const std::string& name, const std::string& reason) {
  kept_.push({keep_text(shown_name(name.c_str())), keep_text(reason)});
}

void account::not_verified(const std::string& name, const std::string& reason) {
  unverified_.push({keep_text(shown_name(name.c_str())), keep_text(reason)});
}

void account::copied(uint64_t bytes) {
  files_.fetch_add(1);
  bytes_.fetch_add(bytes);
}

void account::volume_used() { volumes_.fetch_add(1); }

bool account::report() const {
  reported.store(REPORTING);
  {
    account_writer w(false);
    w.write(*this);
  }
  // A signal from now on says only that it came: the account is out.
  reported.store(REPORTED);
  return missing_.size() != 0 || unverified_.size() != 0 || kept_.size() != 0;
}

void account::report_on_signal() const { signalled_account.store(this); }

void account::report_after_fatal() const { fatal_account.store(this); }

void report_interruptions() { platform::signals_on_end(last_words); }

void report_account_after_fatal(bool message_ended_line) {
  const account* a = fatal_account.load();
  int was = NOT_REPORTED;
  if (!a || !reported.compare_exchange_strong(was, REPORTING)) return;
  if (!message_ended_line) log_text("\n");
  {
    account_writer w(false);
    w.write(*a);
  }
  reported.store(REPORTED);
}

}  // namespace pako::base
