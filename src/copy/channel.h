// The channel between copyfile (the reader, main thread) and the writer
// thread, and the writer thread itself. The reader fills the two buffers in turn; the
// writer thread drains them. Each buffer's slot hands it over, and three
// events wake a side that waits.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "copy/copy_result.h"
#include "platform/sem.h"

namespace pako::volume {
class drive;
struct volume_copy;
}  // namespace pako::volume

namespace pako::copy {

constexpr int BAR_CELLS = 10;
// A buffer's slot holds SLOT_FREE while the reader may fill the buffer,
// else the count of bytes in it that the writer is to write.
constexpr int32_t SLOT_FREE = -1;
// How long a side looks again before it sleeps while the other is at work
// on what it waits for: a little more than a chunk's write into the page
// cache, which is shorter than waking a thread asleep on another processor.
constexpr std::chrono::microseconds SPIN_LIMIT{50};

// The channel between the reader and the writer thread: the two transfer
// buffers (the driver's: it allocates and releases them), the chunk handed
// over, the progress bar and the semaphores ordering each hand-over.
// Shared by copyfile (main thread) and the writer thread. The buffers are
// filled and written in turn; each one's slot hands it from one side to the
// other (release and acquire, so its contents and the fields below travel
// with it), and the events only wake a side that found nothing to do. A
// plain field is written by one side only while the other cannot look at it;
// the progress bar alone is touched by both at once.
struct channel_record {
  // The two transfer buffers; their contents: copyfile (main thread) fills
  // one while the writer thread drains the other.
  char* copy_buffer[2] = {};
  // Posted by the main thread after it filled a buffer; the writer sleeps on
  // it while the next buffer is not filled.
  platform::event_sem data_ready;
  // Posted by the writer once every filled buffer is written; the main
  // thread sleeps on it at the end of a file.
  platform::event_sem writer_idle;
  // Posted by the writer after each buffer it wrote (or gave up); the main
  // thread sleeps on it while the buffer it would fill next is still full.
  platform::event_sem buffer_free;
  std::atomic<int32_t> slot[2] = {SLOT_FREE, SLOT_FREE};
  // Set by the main thread while it reads a file: the writer, waiting for
  // a chunk, then looks again for a while before it sleeps.
  std::atomic<bool> reading{false};
  // Main thread only: the buffer it handed over last (the writer keeps its
  // own count of turns), and the next read's request size.
  int buffer_toggle = 0;
  int32_t chunk_bytes = 0;
  // Main thread writes at the start of a file, while both slots are free;
  // the writer writes through it.
  volume::drive* target = nullptr;
  volume::volume_copy* copy = nullptr;
  // Main thread zeroes it at the start of a file; the writer adds each
  // chunk. 64 bits: a source that grew past 400 MB must not wrap the marks.
  uint64_t bytes_handed = 0;
  // Main thread writes at the start of a file; both read them: the size
  // (bar_marks) and name (messages) of the file being copied.
  uint64_t copy_size = 0;
  const std::string* copy_name = nullptr;
  // Main thread clears them at the start of a file, reads them at the end;
  // the writer sets them when the user ignores a failed write: that it
  // did, and the write's error.
  bool chunk_given_up = false;
  int given_up_error = 0;
  // Main thread clears it at the start of a file; the writer sets it when
  // the file system says the file grew larger than it allows (EFBIG), and
  // writes nothing more of it; the reader looks between chunks and stops.
  std::atomic<bool> too_large{false};
  // Both threads write and read: the main thread sets "." and then "r"
  // (never over a "w"), the writer "w"; both redraw it.
  std::atomic<char> progress_bar[BAR_CELLS];
  // The driver's: set before the first copy, then only called.
  std::function<void()> volume_end;
};

// Creates the channel's event semaphores for these two buffers of
// CHUNK_SIZE bytes and starts the writer thread; ends the process when it
// cannot. The channel lives until the process ends, as the thread does.
channel_record* copier_start(char* buffers[2]);

// What the copier calls to end the volume (commit what waits on it) before
// a write-error prompt is shown, and before the run ends for a source that
// cannot be opened. Runs on the thread that meets the moment: the writer
// thread for the prompt, while the main thread waits for it or reads the
// next chunk of the file, which touches nothing the commit does (or the
// main thread, which writes a file of one chunk itself). Set by the driver
// before the first copy.
void copier_on_volume_end(channel_record& channel, std::function<void()> volume_end);

// Looks at done() for up to SPIN_LIMIT while busy() says the other side is
// at work on it; true once done() holds.
template <class condition, class activity>
bool spin_until(condition done, activity busy) {
  const auto until = std::chrono::steady_clock::now() + SPIN_LIMIT;
  for (int i = 1; busy(); i++) {
    if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
  }
  return done();
}

// Waits until done() holds, sleeping on `e` unless it comes soon (see
// spin_until). Whoever makes it hold posts `e` after the change, and the
// event is reset before done() is asked again, so no post is lost and a
// stale one costs one more look.
template <class condition, class activity>
void wait_until(platform::event_sem* e, condition done, activity busy) {
  if (spin_until(done, busy)) return;
  while (!done()) {
    platform::event_wait(e);
    platform::event_reset(e);
  }
}

// The writer is at work whenever the reader waits for it: the reader waits
// only for a buffer it handed over.
inline bool writer_busy() { return true; }

inline bool slot_free(const channel_record& channel, int buffer) {
  return channel.slot[buffer].load(std::memory_order_acquire) == SLOT_FREE;
}

// The reader hands the buffer it filled to the writer.
void hand_over(channel_record& channel, int buffer, int32_t count);
// The reader waits until the writer has written every buffer it was given:
// then nothing of the file is pending and the channel is the reader's.
void await_writer_idle(channel_record& channel);
// Writes the chunk in `buffer` and marks it on the bar: the writer's part of
// a chunk, done by whichever thread holds the buffer.
void write_and_mark(channel_record& channel, int buffer, uint32_t count);
// Tenths of the file covered by `bytes`; a source that has grown since it
// was measured would pass ten.
int bar_marks(const channel_record& channel, uint64_t bytes);
void bar_redraw(const channel_record& channel);

}  // namespace pako::copy
