// The reader (copyfile, main thread) fills the two buffers in turn; the
// writer thread drains them. Three event semaphores order every hand-over;
// only the progress bar is touched by both sides without one, so its cells
// are atomics.
#include "copy/copier.h"

#include <atomic>
#include <string>

#include "place/probe.h"
#include "platform/console.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sem.h"
#include "run/driver.h"
#include "run/file_table.h"
#include "run/options.h"

namespace pako::copy {

char* copy_buffer[2];

namespace {

constexpr int BAR_CELLS = 10;

struct channel_record {
  platform::HEV data_ready = nullptr;   // a filled buffer awaits the writer
  platform::HEV writer_idle = nullptr;  // the writer is done with its chunk
  platform::HEV chunk_taken = nullptr;  // the writer has its own copies
  int buffer_toggle = 0;   // buffer the reader filled last
  int32_t chunk_bytes = 0;  // next read's request size, then its count
  int dest_handle = -1;
  // 64 bits: a source that grew past 400 MB must not wrap the marks.
  uint64_t bytes_handed = 0;
  int copy_index = 0;
  bool chunk_given_up = false;
  std::atomic<char> progress_bar[BAR_CELLS];
};

channel_record channel;

// Tenths of the file covered by `bytes`; a source that has grown since it
// was measured would pass ten.
int bar_marks(uint64_t bytes) {
  uint64_t size = run::file_table.file_size[channel.copy_index];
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
    (void)stored;
    platform::con_line("Error writing to file.");
    platform::con_line("<A>bort <R>etry <I>gnore");
    int key = run::read_key();
    if (key == 'A') run::fatal("");
    if (key == 'I') {
      channel.chunk_given_up = true;
      return;
    }
  }
}

void writer_thread(void*) {
  for (;;) {
    platform::DosWaitEventSem(channel.data_ready, platform::SEM_INDEFINITE_WAIT);
    platform::DosResetEventSem(channel.data_ready, nullptr);
    int handle = channel.dest_handle;
    int toggle = channel.buffer_toggle;
    uint32_t count = static_cast<uint32_t>(channel.chunk_bytes);
    channel.bytes_handed += count;
    uint64_t handed = channel.bytes_handed;
    platform::DosPostEventSem(channel.chunk_taken);

    write_chunk(handle, copy_buffer[toggle], count);

    int marks = bar_marks(handed);
    for (int i = 0; i < marks; i++)
      channel.progress_bar[i].store('w', std::memory_order_relaxed);
    bar_redraw();
    platform::DosPostEventSem(channel.writer_idle);
  }
}

void create_sem(platform::HEV* sem, bool posted, const char* failure) {
  uint32_t rc = platform::DosCreateEventSem(nullptr, sem, platform::DC_SEM_SHARED, posted);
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
  bool closed = platform::file_close(handle) == 0;
  return synced && closed;
}

}  // namespace

void copier_start() {
  create_sem(&channel.data_ready, false, "1st\n");
  create_sem(&channel.writer_idle, true, "2nd\n");
  create_sem(&channel.chunk_taken, false, "3rd\n");
  if (platform::thread_start(writer_thread, WRITER_STACK, nullptr) != 0)
    run::fatal("Cannot start thread.");
}

int copyfile(int index) {
  const char* name = run::file_table.file_name[index];
  uint32_t size = run::file_table.file_size[index];

  int source = platform::file_open_read(name);
  if (source < 0) {
    platform::con_printf("copyfile: Cannot open %s for input\n", name);
    platform::proc_exit(run::EXIT_NO_SOURCE);
  }
  std::string dest = destination_name(name);
  int handle = platform::file_create(dest.c_str());
  if (handle < 0) {
    platform::con_printf("%s - file cannot be opened.\n", dest.c_str());
    platform::file_close(source);
    return COPY_SKIPPED;
  }

  // The writer waits on data_ready: it is idle, so the channel is ours.
  channel.chunk_bytes = size < CHUNK_SIZE ? static_cast<int32_t>(size) : CHUNK_SIZE;
  channel.buffer_toggle = 0;
  platform::DosPostEventSem(channel.writer_idle);
  platform::DosResetEventSem(channel.data_ready, nullptr);
  platform::DosResetEventSem(channel.chunk_taken, nullptr);
  uint64_t bytes_read = 0;
  channel.bytes_handed = 0;
  channel.chunk_given_up = false;
  channel.dest_handle = handle;
  channel.copy_index = index;
  for (auto& cell : channel.progress_bar) cell.store('.', std::memory_order_relaxed);

  platform::con_printf("%s %s (%lu bytes)\r", "..........", name,
                       static_cast<unsigned long>(size));
  platform::con_flush();
  run::log_printf("%s (%lu bytes)\n", name, static_cast<unsigned long>(size));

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

    platform::DosWaitEventSem(channel.writer_idle, platform::SEM_INDEFINITE_WAIT);
    platform::DosResetEventSem(channel.writer_idle, nullptr);
    platform::DosPostEventSem(channel.data_ready);
    platform::DosWaitEventSem(channel.chunk_taken, platform::SEM_INDEFINITE_WAIT);
    platform::DosResetEventSem(channel.chunk_taken, nullptr);
  }

  // The last chunk is written (or given up) once the writer is idle again.
  platform::DosWaitEventSem(channel.writer_idle, platform::SEM_INDEFINITE_WAIT);
  platform::con_printf("\r           \n");
  platform::con_flush();
  platform::file_close(source);
  bool kept = destination_finish(handle);
  return channel.chunk_given_up || !kept ? COPY_SKIPPED : 0;
}

}  // namespace pako::copy
