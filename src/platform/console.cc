// PLACEHOLDER: being written.
#include "platform/console.h"
#include <stdarg.h>
#include <stdio.h>
#include "platform/clock.h"
namespace pako::platform {
void console_init() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stdin, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
  clock_ms();
}
void con_printf(const char* f, ...) { va_list a; va_start(a, f); vfprintf(stdout, f, a); va_end(a); }
void con_write(const char* t) { fputs(t, stdout); }
void con_line(const char* t) { fputs(t, stdout); fputc('\n', stdout); }
void con_flush() { fflush(stdout); }
int key_read() { int c = getchar(); if (c == EOF) return -1; putchar(c); return c; }
}
