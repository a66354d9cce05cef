#include "platform/console.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <string>

#include "platform/clock.h"
#include "platform/sys.h"

namespace pako::platform {

void console_init() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stdin, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
  clock_ms();  // the clock counts from start-up
}

namespace {

constexpr size_t HELD_MAX = 4096;

// What con_hold keeps, and the terminal a key read has switched. Process-
// wide: a signal handler writes what is kept and puts the terminal back.
struct console_record {
  // held_lock orders every console write of either thread against the
  // holding; held_size is published after the bytes, so that a signal
  // handler writes only whole ones.
  std::mutex held_lock;
  bool holding = false;  // under held_lock
  // Set by con_take; under held_lock.
  bool taken = false;
  std::thread::id taker;
  char held_text[HELD_MAX];
  std::atomic<size_t> held_size{0};
  // The terminal to put back: written whole by the thread that sets the
  // terminal raw before the flag is raised; read (and the flag lowered) by
  // that thread, by proc_exit on the other one, or by a signal handler.
  termios terminal_saved;
  std::atomic<bool> terminal_set{false};
};
console_record console;

// Writes what is kept; under held_lock.
void write_held() {
  size_t n = console.held_size.exchange(0);
  if (n) fwrite(console.held_text, 1, n, stdout);
}

// Gives the text to the console: kept while holding, else written.
void put(const char* text, size_t n) {
  std::lock_guard<std::mutex> hold(console.held_lock);
  if (console.taken && console.taker != std::this_thread::get_id()) return;
  size_t at = console.held_size.load();
  if (console.holding && at + n <= HELD_MAX) {
    memcpy(console.held_text + at, text, n);
    console.held_size.store(at + n);
    return;
  }
  console.holding = false;  // too long to keep: in order, as it comes
  write_held();
  fwrite(text, 1, n, stdout);
}

}  // namespace

void con_printf(const char* format, ...) {
  char text[HELD_MAX];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof text) {
    put(text, static_cast<size_t>(n));
    return;
  }
  std::string longer(static_cast<size_t>(n) + 1, '\0');
  va_start(args, format);
  vsnprintf(longer.data(), longer.size(), format, args);
  va_end(args);
  put(longer.data(), static_cast<size_t>(n));
}

void con_write(const char* text) { put(text, strlen(text)); }

void con_line(const char* text) {
  // One piece: the other thread's output must not land inside the line.
  std::string line = std::string(text) + "\n";
  put(line.data(), line.size());
}

void con_flush() {
  std::lock_guard<std::mutex> hold(console.held_lock);
  if (!console.holding) fflush(stdout);
}

void con_take() {
  std::lock_guard<std::mutex> hold(console.held_lock);
  if (console.taken) return;
  console.taken = true;
  console.taker = std::this_thread::get_id();
}

void con_hold() {
  std::lock_guard<std::mutex> hold(console.held_lock);
  console.holding = true;
}

void con_release() {
  std::lock_guard<std::mutex> hold(console.held_lock);
  console.holding = false;
  write_held();
}

namespace {

void restore_terminal() {
  if (console.terminal_set.exchange(false)) sys.tcsetattr(0, TCSANOW, &console.terminal_saved);
}

// While set, a signal handler and proc_exit put these terminal settings back
// on fd 0.
void set_terminal(const termios& saved) {
  console.terminal_set.store(false);
  console.terminal_saved = saved;
  console.terminal_set.store(true);
}

}  // namespace

void console_signal_release() {
  size_t n = console.held_size.exchange(0);
  if (n) (void)!::write(1, console.held_text, n);
  restore_terminal();
}

namespace {

// How long the rest of a key's bytes may take after its first: a terminal
// sends an arrow key's sequence in one go; over a slow link it may be split.
constexpr int FOLLOW_MS = 50;

// One byte of fd 0: the byte, or -1 at the end of input or on an error.
int read_byte() {
  unsigned char c;
  for (;;) {
    ssize_t n = sys.read(0, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
}

// The next byte of a key already begun, or -1 when none comes in time.
int follow_byte() {
  pollfd p{0, POLLIN, 0};
  int ready;
  do ready = sys.poll(&p, 1, FOLLOW_MS);
  while (ready < 0 && errno == EINTR);
  return ready == 1 ? read_byte() : -1;
}

// Takes the rest of an escape sequence (ESC already read): CSI ("ESC [",
// parameters, one final byte), SS3 ("ESC O" and one byte), or ESC and one
// byte (Alt with a key). A lone ESC is a key too.
void take_escape_rest() {
  int c = follow_byte();
  if (c == 0x1b) c = follow_byte();  // Alt with an arrow: ESC ESC [ A
  if (c == 'O') {
    follow_byte();
  } else if (c == '[') {
    c = follow_byte();
    if (c == '[') {  // the Linux console's F1..F5: ESC [ [ A
      follow_byte();
      return;
    }
    // Parameter and intermediate bytes, then the final byte (0x40..0x7E).
    for (int i = 0; i < 32 && c >= 0x20 && c < 0x40; i++) c = follow_byte();
  }
}

// Takes the rest of a UTF-8 character whose first byte is `lead` into
// key[1..]; returns the character's length in bytes.
int take_utf8_rest(int lead, unsigned char* key) {
  int want = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
  int n = 1;
  while (n < want) {
    int c = follow_byte();
    if (c < 0) break;
    key[n++] = static_cast<unsigned char>(c);
    if ((c & 0xc0) != 0x80) break;  // not a continuation: the key ends here
  }
  return n;
}

void echo(const unsigned char* bytes, int n) {
  fwrite(bytes, 1, static_cast<size_t>(n), stdout);
  fflush(stdout);
}

bool is_char(const termios& t, int index, int key) {
  return t.c_cc[index] != _POSIX_VDISABLE && t.c_cc[index] == key;
}

// The signal a terminal key stands for while ISIG is off, or 0.
int signal_of(const termios& t, int key) {
  if (is_char(t, VINTR, key)) return SIGINT;
  if (is_char(t, VQUIT, key)) return SIGQUIT;
  if (is_char(t, VSUSP, key)) return SIGTSTP;
  return 0;
}

}  // namespace

int key_read() {
  con_release();  // the prompt is seen before a key answers it
  termios saved;
  if (!sys.isatty(0) || sys.tcgetattr(0, &saved) != 0) {
    int key = read_byte();
    unsigned char byte = static_cast<unsigned char>(key);
    if (key >= 0) echo(&byte, 1);
    return key;
  }
  // Keys typed before the prompt answer nothing: a letter's Enter, or the
  // tail of an earlier key, would otherwise answer the next prompts unseen.
  sys.tcflush(0, TCIFLUSH);
  for (;;) {
    termios raw = saved;
    // ISIG off too: a signal raised by the driver while the terminal is raw
    // would end the process with the terminal left raw.
    raw.c_lflag &= ~(ICANON | ECHO | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // Kept where proc_exit on the other thread, and a terminating signal
    // from outside (kill, a closed window), put the terminal back too.
    set_terminal(saved);
    bool switched = sys.tcsetattr(0, TCSANOW, &raw) == 0;
    unsigned char key[4];
    int n = 0;
    int first = read_byte();
    if (first >= 0) {
      key[n++] = static_cast<unsigned char>(first);
      // One key is one key, however many bytes the terminal sends for it.
      if (switched && first == 0x1b) take_escape_rest();
      else if (switched && first >= 0xc2 && first <= 0xf4) n = take_utf8_rest(first, key);
    }
    restore_terminal();
    if (first < 0) return -1;
    int sig = switched && (saved.c_lflag & ISIG) ? signal_of(saved, first) : 0;
    if (sig == 0) {
      // An escape sequence is not echoed: it would move the cursor.
      if (first != 0x1b) echo(key, n);
      return first;
    }
    // Now the break takes its default course; an ignored (or, for Ctrl-Z,
    // resumed) one just swallows the key, as the terminal itself would.
    raise(sig);
  }
}

void key_read_restore() { restore_terminal(); }

}  // namespace pako::platform
