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

// Waits for one key and echoes it. On a terminal: one key without Enter; the
// terminal is always put back as it was, and the interrupt key (Ctrl-C) ends
// the process through the default handling of SIGINT after the terminal is
// restored. Not on a terminal: one byte of standard input.
// Returns the key's byte (0..255), or -1 at the end of input.
int key_read();

// Puts the terminal back when a key read on some thread has it in
// single-key mode; does nothing otherwise. proc_exit calls it, so that an
// exit from another thread does not leave the terminal raw.
void key_read_restore();

}  // namespace pako::platform
