#include "copy/channel.h"

#include <errno.h>
#include <string.h>

#include "base/fatal.h"
#include "base/log.h"
#include "base/shown.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/process.h"
#include "volume/drive.h"
#include "volume/volume_copy.h"

namespace pako::copy {

int bar_marks(const channel_record& channel, uint64_t bytes) {
  uint64_t size = channel.copy_size;
  uint64_t marks = bytes * BAR_CELLS / size;
  return marks > BAR_CELLS ? BAR_CELLS : static_cast<int>(marks);
}

void bar_redraw(const channel_record& channel) {
  char text[BAR_CELLS + 1];
  for (int i = 0; i < BAR_CELLS; i++)
    text[i] = channel.progress_bar[i].load(std::memory_order_relaxed);
  text[BAR_CELLS] = '\0';
  platform::con_printf("\r%s", text);
  platform::con_flush();
}

namespace {

// Writes the chunk, asking the user while it fails. A retry writes only what
// the failed attempt did not store, so no byte lands twice. `at` is the
// chunk's offset in the file.
void write_chunk(channel_record& channel, const char* data, uint32_t count, uint64_t at) {
  uint32_t done = 0;
  for (;;) {
    uint32_t stored = 0;
    int rc = channel.target->copy_write(channel.copy, data + done, count - done, &stored);
    if (rc == 0) return;
    done += stored;
    // The volume could not be looked at for want of descriptors or memory:
    // no answer to the prompt can mend that.
    if (platform::error_is_shortage(rc))
      base::fatal("Error writing the copy of %s: %s",
                  base::shown_name(channel.copy_name->c_str()).c_str(), strerror(rc));
    // No retry makes a file larger than the file system allows fit; the
    // process's own limit, which the user may lift, is a write error.
    if (rc == EFBIG && at + done < platform::file_size_limit()) {
      channel.too_large.store(true);
      return;
    }
    // The copies made before this one are on the volume before the user
    // decides (and perhaps takes the diskette out, or aborts).
    if (channel.volume_end) channel.volume_end();
    // Which copy, and the system's reason, on a line of their own below
    // the file's progress line; then the prompt as it always reads.
    const std::string dest = base::shown_name(
        (std::string(1, channel.target->letter()) + ":" + channel.copy->temp.leaf).c_str());
    platform::con_printf("\n%s: %s\nError writing to file.\n", dest.c_str(), strerror(rc));
    base::log_printf("%s: %s\n", dest.c_str(), strerror(rc));
    platform::con_line("<A>bort <R>etry <I>gnore");
    base::log_text("Error writing to file.\n<A>bort <R>etry <I>gnore\n");
    int key = base::read_key();
    const char answer[] = {static_cast<char>(key), '\n', '\0'};
    base::log_text(answer);
    if (key == 'A') base::fatal("%s", "");
    if (key == 'I') {
      channel.chunk_given_up = true;
      channel.given_up_error = rc;
      return;
    }
  }
}

}  // namespace

void hand_over(channel_record& channel, int buffer, int32_t count) {
  channel.buffer_toggle = buffer;
  channel.slot[buffer].store(count, std::memory_order_release);
  platform::event_post(&channel.data_ready);
}

void await_writer_idle(channel_record& channel) {
  wait_until(
      &channel.writer_idle, [&channel] { return slot_free(channel, 0) && slot_free(channel, 1); },
      writer_busy);
}

void write_and_mark(channel_record& channel, int buffer, uint32_t count) {
  const uint64_t at = channel.bytes_handed;
  channel.bytes_handed += count;
  if (!channel.too_large.load()) write_chunk(channel, channel.copy_buffer[buffer], count, at);

  int marks = bar_marks(channel, channel.bytes_handed);
  for (int i = 0; i < marks; i++)
    channel.progress_bar[i].store('w', std::memory_order_relaxed);
  bar_redraw(channel);
}

namespace {

void writer_thread(void* arg) {
  channel_record& channel = *static_cast<channel_record*>(arg);
  int buffer = 0;
  for (;;) {
    buffer ^= 1;  // the reader fills them in turn, across files too
    wait_until(
        &channel.data_ready, [&channel, buffer] { return !slot_free(channel, buffer); },
        [&channel] { return channel.reading.load(std::memory_order_relaxed); });
    uint32_t count =
        static_cast<uint32_t>(channel.slot[buffer].load(std::memory_order_relaxed));
    write_and_mark(channel, buffer, count);
    channel.slot[buffer].store(SLOT_FREE, std::memory_order_release);
    platform::event_post(&channel.buffer_free);
    if (slot_free(channel, buffer ^ 1)) platform::event_post(&channel.writer_idle);
  }
}

void create_event(platform::event_sem* e, bool posted, const char* failure) {
  int rc = platform::event_create(e, posted);
  if (rc == 0) return;
  platform::con_printf("%s", failure);
  platform::proc_exit(rc);
}

}  // namespace

channel_record* copier_start(char* buffers[2]) {
  channel_record* channel = new channel_record;
  channel->copy_buffer[0] = buffers[0];
  channel->copy_buffer[1] = buffers[1];
  create_event(&channel->data_ready, false, "1st\n");
  create_event(&channel->writer_idle, true, "2nd\n");
  create_event(&channel->buffer_free, false, "3rd\n");
  if (int rc = platform::thread_start(writer_thread, WRITER_STACK, channel))
    base::fatal("Cannot start thread.\nThe writer thread: %s", strerror(rc));
  return channel;
}

void copier_on_volume_end(channel_record& channel, std::function<void()> volume_end) {
  channel.volume_end = std::move(volume_end);
}

}  // namespace pako::copy
