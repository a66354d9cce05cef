#include "platform/console.h"

#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

#include "platform/clock.h"
#include "platform/sys.h"

namespace pako::platform {

void console_init() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stdin, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
  clock_ms();  // the clock counts from start-up
}

void con_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stdout, format, args);
  va_end(args);
}

void con_write(const char* text) { fputs(text, stdout); }

void con_line(const char* text) {
  // One piece: the other thread's output must not land inside the line.
  flockfile(stdout);
  fputs(text, stdout);
  fputc('\n', stdout);
  funlockfile(stdout);
}

void con_flush() { fflush(stdout); }

namespace {

// The settings to put back while a key read has the terminal raw. Written
// before the flag is raised, so whoever lowers it sees them whole.
// raw_saved: written by the thread that reads a key (either thread; one at a
// time, since the other is waiting), read by whoever lowers the flag.
termios raw_saved;
// Raised and lowered by the key-reading thread; lowered (with the terminal
// put back) by a thread that ends the run while the other reads a key.
std::atomic<bool> raw_active{false};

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

void echo(int key) {
  fputc(key, stdout);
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
  termios saved;
  if (!sys.isatty(0) || sys.tcgetattr(0, &saved) != 0) {
    int key = read_byte();
    if (key >= 0) echo(key);
    return key;
  }
  for (;;) {
    termios raw = saved;
    // ISIG off too: a signal raised by the driver while the terminal is raw
    // would end the process with the terminal left raw.
    raw.c_lflag &= ~(ICANON | ECHO | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    raw_saved = saved;
    raw_active.store(true, std::memory_order_release);
    bool switched = sys.tcsetattr(0, TCSANOW, &raw) == 0;
    int key = read_byte();
    if (raw_active.exchange(false, std::memory_order_acquire) && switched)
      sys.tcsetattr(0, TCSANOW, &saved);
    if (key < 0) return -1;
    int sig = switched && (saved.c_lflag & ISIG) ? signal_of(saved, key) : 0;
    if (sig == 0) {
      echo(key);
      return key;
    }
    // Now the break takes its default course; an ignored (or, for Ctrl-Z,
    // resumed) one just swallows the key, as the terminal itself would.
    raise(sig);
  }
}

void key_read_restore() {
  if (raw_active.exchange(false, std::memory_order_acquire))
    sys.tcsetattr(0, TCSANOW, &raw_saved);
}

}  // namespace pako::platform
