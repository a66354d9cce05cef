// The reader (copyfile, main thread) fills the two buffers in turn; the
// writer thread drains them. Three event semaphores order every hand-over;
// only the progress bar and the semaphores' wake-up hints are touched by
// both sides without one, so those are atomics.
#include "copy/copier.h"

#include <sys/stat.h>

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
#include "platform/sys.h"
#include "base/fatal.h"
#include "base/file_table.h"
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

// A file this run has written onto a volume. Two sources with one base name
// meet under one destination name, and a source may lie on the target drive
// itself: replacing the file found there would destroy a copy already made
// (whose source /M may have deleted) or the source itself.
struct copy_mark {
  dev_t dev;
  ino_t ino;
  off_t size;
  timespec mtime;  // with the size: an unrelated file that reuses the
                   // inode number on another diskette does not match
  dev_t source_dev;  // where it was copied from: the same source named
  ino_t source_ino;  // twice may replace its own copy
};
// Main thread only (copyfile), like source_now.
std::vector<copy_mark> copies_made;  // reserved at start: no allocation later
struct stat source_now;              // the source of the copy under way

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the file is a copy this run made from another source.
bool is_other_copy(const struct stat& st) {
  for (const copy_mark& m : copies_made)
    if (m.dev == st.st_dev && m.ino == st.st_ino && m.size == st.st_size &&
        m.mtime.tv_sec == st.st_mtim.tv_sec && m.mtime.tv_nsec == st.st_mtim.tv_nsec)
      return m.source_dev != source_now.st_dev || m.source_ino != source_now.st_ino;
  return false;
}

// Whether the file now at the destination must not be emptied: it is the
// source, or a copy this run made of another source.
bool destination_protected(int source, const std::string& dest) {
  if (platform::sys.fstat(source, &source_now) != 0) source_now = {};
  int existing = platform::file_open_read(dest.c_str());
  if (existing < 0) return false;  // absent, or file_create will decide
  struct stat d;
  bool known = platform::sys.fstat(existing, &d) == 0 && source_now.st_ino != 0;
  platform::file_close(existing);
  return known && (same_file(d, source_now) || is_other_copy(d));
}

void note_copy_made(int handle) {
  struct stat st;
  if (platform::sys.fstat(handle, &st) != 0 || copies_made.size() == copies_made.capacity())
    return;
  copies_made.push_back({st.st_dev, st.st_ino, st.st_size, st.st_mtim,
                         source_now.st_dev, source_now.st_ino});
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

// Flushes and closes the destination: a copy counts only once its data is
// on the volume, or /M would delete a source whose copy may be lost.
bool destination_finish(int handle) {
  bool synced = platform::file_sync(handle) == 0;
  note_copy_made(handle);
  bool closed = platform::file_close(handle) == 0;
  return synced && closed;
}

}  // namespace

void copier_start() {
  // One mark per entry at most; a raised PAKO_MAX_FILES needs more.
  copies_made.reserve(std::max(base::file_table.file_count, base::MAX_FILES));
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
  std::string dest = destination_name(name);
  int handle = destination_protected(source, dest) ? -1 : platform::file_create(dest.c_str());
  if (handle < 0) {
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
  channel.dest_handle = handle;
  channel.copy_index = index;
  for (auto& cell : channel.progress_bar) cell.store('.', std::memory_order_relaxed);

  std::string shown = base::shown_name(name);
  platform::con_printf("%s %s (%lu bytes)\r", "..........", shown.c_str(),
                       static_cast<unsigned long>(size));
  platform::con_flush();
  base::log_printf("%s (%lu bytes)\n", shown.c_str(),
                   static_cast<unsigned long>(size));

  for (;;) {
    // The end of the source, not its recorded size, ends the copy. A failed
    // test is a failed read: stopping there would pass a short copy as whole.
    int at_end = platform::file_eof(source);
    if (at_end < 0) return platform::last_error();
    if (at_end) break;

    channel.buffer_toggle = channel.buffer_toggle == 0 ? 1 : 0;
    int32_t got = platform::file_read(source, copy_buffer[channel.buffer_toggle],
                                      static_cast<uint32_t>(channel.chunk_bytes));
    if (got < 0) return platform::last_error();
    // Nothing delivered: the source ended under us. A zero request would
    // never get further.
    if (got == 0) break;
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
  platform::con_printf("\r           \n");
  platform::con_flush();
  platform::file_close(source);
  if (!destination_finish(handle)) {
    platform::con_printf("%s - copy could not be flushed to the diskette.\n",
                         base::shown_name(dest.c_str()).c_str());
    return COPY_SKIPPED;
  }
  return channel.chunk_given_up ? COPY_SKIPPED : 0;
}

}  // namespace pako::copy
