// The reader (copyfile, main thread) fills the two buffers in turn; the
// writer thread drains them. Three event semaphores order every hand-over;
// only the progress bar and the semaphores' wake-up hints are touched by
// both sides without one, so those are atomics.
#include "copy/copier.h"

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "place/probe.h"
#include "platform/console.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sem.h"
#include "platform/source_guard.h"
#include "base/fatal.h"
#include "base/file_table.h"
#include "base/keep.h"
#include "base/settings.h"
#include "base/shown.h"

namespace pako::copy {

char* copy_buffer[2];

namespace {

constexpr int BAR_CELLS = 10;
// Polls of a hand-over's hint before sleeping on its semaphore: about 90
// microseconds on a current x86, a few times what a 64 KiB write into the
// page cache takes, so a waiter rarely sleeps in the middle of a file.
constexpr int SPIN_LIMIT = 4000;

// An event semaphore with a hint beside it, raised just before each post
// and lowered with each reset. The semaphore alone orders the hand-over;
// the hint only lets a waiter watch for a post that is microseconds away
// instead of sleeping, since waking a sleeping thread costs more than a
// chunk's write and the two threads take turns every chunk.
struct event {
  platform::HEV sem = nullptr;
  std::atomic<bool> hint{false};
};

void post(event& e) {
  e.hint.store(true, std::memory_order_relaxed);
  platform::DosPostEventSem(e.sem);
}

void reset(event& e) {
  e.hint.store(false, std::memory_order_relaxed);
  platform::DosResetEventSem(e.sem, nullptr);
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

void await(event& e) {
  for (int i = 0; i < SPIN_LIMIT && !e.hint.load(std::memory_order_relaxed); i++)
    cpu_relax();
  platform::DosWaitEventSem(e.sem, platform::SEM_INDEFINITE_WAIT);
}

// Shared by copyfile (main thread) and the writer thread. A plain field is
// written by one side only while the other waits on a semaphore, which
// orders the access; the progress bar alone is touched by both at once.
struct channel_record {
  // Posted by the main thread, awaited and reset by the writer.
  event data_ready;   // a filled buffer awaits the writer
  // Posted by the writer (and by copyfile at the start of a file), awaited
  // and reset by the main thread.
  event writer_idle;  // the writer is done with its chunk
  // Posted by the writer, awaited and reset by the main thread.
  event chunk_taken;  // the writer has its own copies
  // Main thread writes; the writer reads it after data_ready.
  int buffer_toggle = 0;   // buffer the reader filled last
  // Main thread writes; the writer reads it after data_ready.
  int32_t chunk_bytes = 0;  // next read's request size, then its count
  // Main thread writes at the start of a file; the writer reads it.
  int dest_handle = -1;
  // Main thread zeroes it at the start of a file; the writer adds each
  // chunk. 64 bits: a source that grew past 400 MB must not wrap the marks.
  uint64_t bytes_handed = 0;
  // Main thread writes at the start of a file; both read it (bar_marks).
  int copy_index = 0;
  // Main thread clears it at the start of a file, reads it at the end; the
  // writer sets it when the user ignores a failed write.
  bool chunk_given_up = false;
  // Both threads write and read: the main thread sets "." and then "r"
  // (never over a "w"), the writer "w"; both redraw it.
  std::atomic<char> progress_bar[BAR_CELLS];
};

channel_record channel;

// The copy under way and the source it is read from. Main thread.
platform::temp_file temp;
platform::file_identity source_start;  // the source as opened
bool source_unchanged = false;         // it stayed so to the end of the copy

// Whether the file at the destination must not be replaced: it is the
// source itself, the open log, or a copy this run made of another source
// (two sources with one base name, or a copy whose source /M may have
// deleted). The same source named twice may replace its own copy.
bool destination_protected(const platform::file_identity& existing) {
  if (source_start.ino == 0 || platform::same_file(existing, source_start)) return true;
  if (base::log_is(existing.dev, existing.ino)) return true;  // the open log
  const base::copy_made* made = base::keep_copy_of(existing);
  return made && !platform::same_file(made->source, source_start);
}

// Whether the destination may be replaced; says why not when it may not.
bool destination_free(const char* name, const std::string& dest, int index) {
  platform::file_identity existing;
  // Absent, or not to be looked at: temp_create decides.
  if (platform::path_identify(dest.c_str(), &existing) != 0) return true;
  // Another entry still to be copied is the file at the destination.
  int32_t pending = base::keep_pending_source(existing, index);
  if (pending >= 0) {
    const char* other = base::file_table.file_name[pending];
    std::string a = base::shown_name(name), b = base::shown_name(other);
    platform::con_printf("%s - not copied over %s, which is still to be copied.\n", a.c_str(),
                         b.c_str());
    base::log_printf("%s - not copied over %s, which is still to be copied.\n", a.c_str(),
                     b.c_str());
    return false;
  }
  if (destination_protected(existing)) {
    platform::con_printf("%s - file cannot be opened.\n",
                         base::shown_name(dest.c_str()).c_str());
    return false;
  }
  return true;
}

// Tenths of the file covered by `bytes`; a source that has grown since it
// was measured would pass ten.
int bar_marks(uint64_t bytes) {
  uint64_t size = base::file_table.file_size[channel.copy_index];
  uint64_t marks = bytes * BAR_CELLS / size;
  return marks > BAR_CELLS ? BAR_CELLS : static_cast<int>(marks);
}

void bar_redraw() {
  char text[BAR_CELLS + 1];
  for (int i = 0; i < BAR_CELLS; i++)
    text[i] = channel.progress_bar[i].load(std::memory_order_relaxed);
  text[BAR_CELLS] = '\0';
  platform::con_printf("\r%s", text);
  platform::con_flush();
}

// Writes the chunk, asking the user while it fails. A retry writes only what
// the failed attempt did not store, so no byte lands twice.
void write_chunk(int handle, const char* data, uint32_t count) {
  uint32_t done = 0;
  for (;;) {
    uint32_t stored = 0;
    if (platform::file_write(handle, data + done, count - done, &stored) == 0)
      return;
    done += stored;
    platform::con_line("Error writing to file.");
    platform::con_line("<A>bort <R>etry <I>gnore");
    int key = base::read_key();
    if (key == 'A') base::fatal("");
    if (key == 'I') {
      channel.chunk_given_up = true;
      return;
    }
  }
}

void writer_thread(void*) {
  for (;;) {
    await(channel.data_ready);
    reset(channel.data_ready);
    int handle = channel.dest_handle;
    int toggle = channel.buffer_toggle;
    uint32_t count = static_cast<uint32_t>(channel.chunk_bytes);
    channel.bytes_handed += count;
    uint64_t handed = channel.bytes_handed;
    post(channel.chunk_taken);

    write_chunk(handle, copy_buffer[toggle], count);

    int marks = bar_marks(handed);
    for (int i = 0; i < marks; i++)
      channel.progress_bar[i].store('w', std::memory_order_relaxed);
    bar_redraw();
    post(channel.writer_idle);
  }
}

void create_event(event& e, bool posted, const char* failure) {
  e.hint.store(posted, std::memory_order_relaxed);
  uint32_t rc = platform::DosCreateEventSem(nullptr, &e.sem, platform::DC_SEM_SHARED, posted);
  if (rc == 0) return;
  platform::con_printf("%s", failure);
  platform::proc_exit(static_cast<int>(rc));
}

// The destination: target drive, ":" and the name's last part ("/" is the
// host's separator, "\" the drive's; a colon does not separate).
std::string destination_name(const char* source) {
  const char* base = source;
  for (const char* p = source; *p; p++)
    if (*p == '/' || *p == '\\') base = p + 1;
  std::string name(1, place::target.target_drive);
  name += ':';
  name += base;
  return name;
}

}  // namespace

void copier_start() {
  base::keep_note_sources();
  create_event(channel.data_ready, false, "1st\n");
  create_event(channel.writer_idle, true, "2nd\n");
  create_event(channel.chunk_taken, false, "3rd\n");
  if (platform::thread_start(writer_thread, WRITER_STACK, nullptr) != 0)
    base::fatal("Cannot start thread.");
}

int copyfile(int index) {
  const char* name = base::file_table.file_name[index];
  base::byte_count size = base::file_table.file_size[index];

  int source = platform::file_open_read(name);
  if (source < 0) {
    platform::con_printf("copyfile: Cannot open %s for input\n",
                         base::shown_name(name).c_str());
    platform::proc_exit(base::EXIT_NO_SOURCE);
  }
  if (platform::file_identify(source, &source_start) != 0) source_start = {};
  platform::guard_start(source, base::settings.opt_move);  // /M: who else writes it
  source_unchanged = false;
  std::string dest = destination_name(name);
  if (!destination_free(name, dest, index)) {
    platform::file_close(source);
    return COPY_SKIPPED;
  }
  // The copy goes to a temporary beside the destination; only a whole,
  // flushed copy takes the name.
  if (platform::temp_create(dest.c_str(), &temp) != 0) {
    platform::con_printf("%s - file cannot be opened.\n",
                         base::shown_name(dest.c_str()).c_str());
    platform::file_close(source);
    return COPY_SKIPPED;
  }

  // The writer waits on data_ready: it is idle, so the channel is ours.
  channel.chunk_bytes = size < CHUNK_SIZE ? static_cast<int32_t>(size) : CHUNK_SIZE;
  channel.buffer_toggle = 0;
  post(channel.writer_idle);
  reset(channel.data_ready);
  reset(channel.chunk_taken);
  uint64_t bytes_read = 0;
  channel.bytes_handed = 0;
  channel.chunk_given_up = false;
  channel.dest_handle = temp.fd;
  channel.copy_index = index;
  for (auto& cell : channel.progress_bar) cell.store('.', std::memory_order_relaxed);

  std::string shown = base::shown_name(name);
  platform::con_printf("%s %s (%lu bytes)\r", "..........", shown.c_str(),
                       static_cast<unsigned long>(size));
  platform::con_flush();
  base::log_printf("%s (%lu bytes)\n", shown.c_str(),
                   static_cast<unsigned long>(size));

  int read_error = 0;
  for (;;) {
    // The end of the source, not its recorded size, ends the copy. A failed
    // test is a failed read: stopping there would pass a short copy as whole.
    int at_end = platform::file_eof(source);
    if (at_end < 0) {
      read_error = platform::last_error();
      break;
    }
    if (at_end) break;

    channel.buffer_toggle = channel.buffer_toggle == 0 ? 1 : 0;
    int32_t got = platform::file_read(source, copy_buffer[channel.buffer_toggle],
                                      static_cast<uint32_t>(channel.chunk_bytes));
    if (got < 0) {
      read_error = platform::last_error();
      break;
    }
    // Nothing delivered: the source ended under us. A zero request would
    // never get further.
    if (got == 0) break;
    platform::guard_bytes(copy_buffer[channel.buffer_toggle], static_cast<uint32_t>(got));
    channel.chunk_bytes = got;
    bytes_read += static_cast<uint32_t>(got);

    int marks = bar_marks(bytes_read);
    for (int i = 0; i < marks; i++) {
      char dot = '.';  // never turn a "w" back into an "r"
      channel.progress_bar[i].compare_exchange_strong(dot, 'r', std::memory_order_relaxed);
    }
    bar_redraw();

    await(channel.writer_idle);
    reset(channel.writer_idle);
    post(channel.data_ready);
    await(channel.chunk_taken);
    reset(channel.chunk_taken);
  }

  // The last chunk is written (or given up) once the writer is idle again.
  await(channel.writer_idle);
  if (read_error) {
    platform::temp_discard(&temp);
    platform::file_close(source);
    return read_error;
  }
  platform::con_printf("\r           \n");
  platform::con_flush();
  // Whether every byte of the source as it was opened went into the copy.
  platform::file_identity source_end;
  source_unchanged = source_start.ino != 0 &&
                     platform::file_identify(source, &source_end) == 0 &&
                     platform::same_state(source_end, source_start) &&
                     bytes_read == static_cast<uint64_t>(source_start.size) &&
                     platform::guard_end(source);
  platform::file_close(source);
  // A copy with a chunk missing is no copy: it never takes the name.
  if (channel.chunk_given_up) {
    platform::temp_discard(&temp);
    return COPY_SKIPPED;
  }
  // The write-error prompt may have held the copy for minutes.
  if (!destination_free(name, dest, index)) {
    platform::temp_discard(&temp);
    return COPY_SKIPPED;
  }
  platform::file_identity made;
  if (platform::temp_commit(&temp, &made) != 0) {
    platform::con_printf("%s - copy could not be flushed to the diskette.\n",
                         base::shown_name(dest.c_str()).c_str());
    return COPY_SKIPPED;
  }
  base::keep_note_copy(dest, made, source_start);
  return 0;
}

int source_remove(int index) {
  const char* name = base::file_table.file_name[index];
  if (source_unchanged && platform::path_delete_unchanged(name, source_start) == 0) return 0;
  if (source_unchanged && platform::last_error() != ESTALE)
    return 0;  // cannot be deleted (read-only, say): it stays, unreported
  std::string shown = base::shown_name(name);
  platform::con_printf("%s - changed while copied; source kept.\n", shown.c_str());
  base::log_printf("%s - changed while copied; source kept.\n", shown.c_str());
  return COPY_SKIPPED;
}

}  // namespace pako::copy
