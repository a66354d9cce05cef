// The console: standard output (unbuffered from console_init on) and the
// keyboard. Standard error is never written.
#pragma once

namespace pako::platform {

// Makes standard output, standard input and standard error unbuffered, in
// that order.
void console_init();

// Formatted output to the console.
void con_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The text as it stands (never a format), with no line end.
void con_write(const char* text);
// The text as it stands followed by a line end.
void con_line(const char* text);
void con_flush();
// From here on the calling thread alone writes to the console; what another
// thread gives it is dropped. A run ending from one thread mid-copy: the
// other's progress line must not land among its last lines. The first call
// holds.
void con_take();
// From con_hold on, what either thread gives the console is kept, in its
// order, and con_release (from either thread) writes it in one piece: the
// few redraws of a short file's progress line cost one write. A key read,
// proc_exit and a terminating signal (console_signal_release) release it
// first; text too long to keep releases it and is written as it comes.
void con_hold();
void con_release();
// What a signal handler calls: writes what is kept and puts the terminal
// back when a key read has it in single-key mode; async-signal-safe.
void console_signal_release();

// Waits for one key and echoes it. On a terminal: what was typed before the
// call is discarded first; then one key without Enter. A key that sends
// several bytes is one key: an escape sequence (arrows, function keys, Alt
// with a key) returns 0x1B and is not echoed; a UTF-8 character returns its
// first byte and is echoed whole. The terminal is always put back as it
// was: also when a terminating signal (SIGTERM, SIGHUP, SIGINT, SIGQUIT)
// arrives during the read (its handler, signals.h, calls
// console_signal_release; the signal then takes its
// default course), and when the key is the interrupt key (Ctrl-C), which
// ends the process through the default handling of SIGINT after the terminal
// is restored. Not on a terminal: one byte of standard input, echoed.
// Returns the key's (first) byte (0..255), or -1 at the end of input.
int key_read();

// Puts the terminal back when a key read on some thread has it in
// single-key mode; does nothing otherwise. proc_exit calls it, so that an
// exit from another thread does not leave the terminal raw.
void key_read_restore();

}  // namespace pako::platform
