// The reader (copyfile, main thread) fills the two buffers in turn; the
// writer thread drains them. Each buffer's slot hands it over, and three
// events wake a side that waits; see channel_state.
#include "copy/copier.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "place/probe.h"
#include "platform/console.h"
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

namespace {

constexpr int BAR_CELLS = 10;
constexpr const char* ANOTHER_COPY = "the destination is another file's copy, made in this run";
// A buffer's slot holds SLOT_FREE while the reader may fill the buffer,
// else the count of bytes in it that the writer is to write.
constexpr int32_t SLOT_FREE = -1;
// How long a side looks again before it sleeps while the other is at work
// on what it waits for: a little more than a chunk's write into the page
// cache, which is shorter than waking a thread asleep on another processor.
constexpr std::chrono::microseconds SPIN_LIMIT{50};

// Shared by copyfile (main thread) and the writer thread. The buffers are
// filled and written in turn; each one's slot hands it from one side to the
// other (release and acquire, so its contents and the fields below travel
// with it), and the events only wake a side that found nothing to do. A
// plain field is written by one side only while the other cannot look at it;
// the progress bar alone is touched by both at once.
struct channel_state {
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
  platform::volume* target = nullptr;
  platform::volume_copy* copy = nullptr;
  // Main thread zeroes it at the start of a file; the writer adds each
  // chunk. 64 bits: a source that grew past 400 MB must not wrap the marks.
  uint64_t bytes_handed = 0;
  // Main thread writes at the start of a file; both read it (bar_marks).
  int copy_index = 0;
  // Main thread clears it at the start of a file, reads it at the end; the
  // writer sets it when the user ignores a failed write.
  bool chunk_given_up = false;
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


}  // namespace

struct channel_record : channel_state {};

namespace {

// The copy under way: the volume it goes onto and its temporary there, and
// the source it is read from. Main thread; the writer reaches the copy
// through the channel.
struct copy_job {
  channel_record& channel;
  platform::volume& target;
  std::string leaf;         // NAME, in the volume's root
  int source = -1;          // open for reading
  platform::volume_copy copy;
  copy_result result;       // its index, name and destination too
};

// Why the file at the destination must not be replaced, "" when it may:
// it is the source itself, the open log, or a copy this run made of another
// source (two sources with one base name, or a copy whose source /M may
// have deleted). The same source named twice may replace its own copy.
std::string destination_protected(const copy_result& file, const platform::file_identity& existing,
                                  bool stable_ids) {
  const platform::file_identity& source = file.source;
  if (source.ino == 0 || platform::same_file(existing, source))
    return "the destination is the file itself";
  if (base::log_is(existing.dev, existing.ino)) return "the destination is the open log";
  const base::copy_made* made = base::keep_copy_of(existing, stable_ids);
  if (made && !platform::same_file(made->source, source)) return ANOTHER_COPY;
  return "";
}

// Whether the file at the destination is a copy this run made of another
// source (two sources whose names are one on the volume: one base name, or
// names that differ in case on a volume that folds case). The same source
// named twice may replace its own copy.
bool destination_other_copy(const copy_job& job, const platform::file_identity& existing) {
  const base::copy_made* made = base::keep_copy_of(existing, job.target.limits().stable_ids);
  return made && !platform::same_file(made->source, job.result.source);
}

// The line of a file that waits for another volume.
void not_here(copy_job& job, const char* why) {
  std::string shown = base::shown_name(job.result.dest.c_str());
  platform::con_printf("%s - %s; left for the next diskette.\n", shown.c_str(), why);
  base::log_printf("%s - %s; left for the next diskette.\n", shown.c_str(), why);
}

// The line of a file whose copy cannot be made, on the console and in the
// log; the reason goes to the end-of-run list.
void cannot_open(copy_result& file, const std::string& why) {
  std::string shown = base::shown_name(file.dest.c_str());
  platform::con_printf("%s - file cannot be opened.\n", shown.c_str());
  base::log_printf("%s - file cannot be opened.\n", shown.c_str());
  file.failure = why;
}

// Whether the file `existing` at the destination may be replaced; says why
// not when it may not.
bool may_replace(copy_result& file, const platform::file_identity& existing, bool stable_ids) {
  // Another entry still to be copied is the file at the destination.
  int32_t pending = base::keep_pending_source(existing, file.index);
  if (pending >= 0) {
    const char* other = base::file_table.file_name[pending];
    std::string a = base::shown_name(file.name.c_str()), b = base::shown_name(other);
    platform::con_printf("%s - not copied over %s, which is still to be copied.\n", a.c_str(),
                         b.c_str());
    base::log_printf("%s - not copied over %s, which is still to be copied.\n", a.c_str(),
                     b.c_str());
    file.failure = "the destination is " + b + ", which is still to be copied";
    return false;
  }
  std::string why = destination_protected(file, existing, stable_ids);
  if (!why.empty()) {
    cannot_open(file, why);
    return false;
  }
  return true;
}

// Whether the destination may be replaced before the copy begins, with
// `existing` what stands under its name (ino 0: nothing).
// The outcome is in the result when it may not.
bool destination_free(copy_job& job, const platform::file_identity& existing) {
  job.result.outcome = COPY_SKIPPED;
  // A copy of another source has the name, or waits to take it: this file
  // goes onto the next volume.
  const platform::volume_copy* waiting = job.target.pending_leaf(job.leaf);
  bool taken = waiting && !platform::same_file(waiting->origin, job.result.source);
  if (taken || (existing.ino != 0 && destination_other_copy(job, existing))) {
    not_here(job, "name taken on this diskette by another file's copy");
    job.result.outcome = COPY_NOT_HERE;
    return false;
  }
  return existing.ino == 0 || may_replace(job.result, existing, job.target.limits().stable_ids);
}

// Tenths of the file covered by `bytes`; a source that has grown since it
// was measured would pass ten.
int bar_marks(const channel_record& channel, uint64_t bytes) {
  uint64_t size = base::file_table.file_size[channel.copy_index];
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
    if (platform::error_is_shortage(rc)) {
      const char* name = base::file_table.file_name[channel.copy_index];
      base::fatal(("Error writing the copy of " + base::shown_name(name) + ": " + strerror(rc))
                      .c_str());
    }
    // No retry makes a file larger than the file system allows fit; the
    // process's own limit, which the user may lift, is a write error.
    if (rc == EFBIG && at + done < platform::file_size_limit()) {
      channel.too_large.store(true);
      return;
    }
    // The copies made before this one are on the volume before the user
    // decides (and perhaps takes the diskette out, or aborts).
    if (channel.volume_end) channel.volume_end();
    platform::con_line("Error writing to file.");
    platform::con_line("<A>bort <R>etry <I>gnore");
    base::log_text("Error writing to file.\n<A>bort <R>etry <I>gnore\n");
    int key = base::read_key();
    const char answer[] = {static_cast<char>(key), '\n', '\0'};
    base::log_text(answer);
    if (key == 'A') base::fatal("");
    if (key == 'I') {
      channel.chunk_given_up = true;
      return;
    }
  }
}

void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Looks at done() for up to SPIN_LIMIT while busy() says the other side is
// at work on it; true once done() holds.
template <class condition, class activity>
bool spin_until(condition done, activity busy) {
  const auto until = std::chrono::steady_clock::now() + SPIN_LIMIT;
  for (int i = 1; busy(); i++) {
    if (done()) return true;
    spin_pause();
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
bool writer_busy() { return true; }

bool slot_free(const channel_record& channel, int buffer) {
  return channel.slot[buffer].load(std::memory_order_acquire) == SLOT_FREE;
}

// The reader hands the buffer it filled to the writer.
void hand_over(channel_record& channel, int buffer, int32_t count) {
  channel.buffer_toggle = buffer;
  channel.slot[buffer].store(count, std::memory_order_release);
  platform::event_post(&channel.data_ready);
}

// The reader waits until the writer has written every buffer it was given:
// then nothing of the file is pending and the channel is the reader's.
void await_writer_idle(channel_record& channel) {
  wait_until(
      &channel.writer_idle, [&channel] { return slot_free(channel, 0) && slot_free(channel, 1); },
      writer_busy);
}

// Writes the chunk in `buffer` and marks it on the bar: the writer's part of
// a chunk, done by whichever thread holds the buffer.
void write_and_mark(channel_record& channel, int buffer, uint32_t count) {
  const uint64_t at = channel.bytes_handed;
  channel.bytes_handed += count;
  if (!channel.too_large.load()) write_chunk(channel, channel.copy_buffer[buffer], count, at);

  int marks = bar_marks(channel, channel.bytes_handed);
  for (int i = 0; i < marks; i++)
    channel.progress_bar[i].store('w', std::memory_order_relaxed);
  bar_redraw(channel);
}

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

// The destination's name on the volume: the source name's last part ("/"
// is the host's separator, "\" the drive's; a colon does not separate).
std::string base_name(const char* source) {
  const char* base = source;
  for (const char* p = source; *p; p++)
    if (*p == '/' || *p == '\\') base = p + 1;
  return base;
}

// Opens the source; one that is gone ends the run (22): the table said it
// was there.
void open_source(copy_job& job) {
  if (int rc = platform::file_open_read(job.result.name.c_str(), &job.source, &job.result.source)) {
    if (job.channel.volume_end) job.channel.volume_end();
    // The system failing (no descriptor left, an I/O error) is no missing
    // source: the run ends as any failure does, with the reason.
    if (!platform::error_means_unusable(rc)) {
      std::string message = "copyfile: Cannot open " + base::shown_name(job.result.name.c_str()) +
                            " for input: " + strerror(rc);
      base::fatal(message.c_str());
    }
    platform::con_printf("copyfile: Cannot open %s for input\n",
                         base::shown_name(job.result.name.c_str()).c_str());
    platform::proc_exit(base::EXIT_NO_SOURCE);
  }
}

// Makes the temporary the copy goes to; false, with the line said, when
// the destination is not to be replaced or cannot be made.
bool begin_copy(copy_job& job) {
  // The destination is looked at once, as the temporary is made beside it.
  platform::file_identity existing;
  int rc = job.target.copy_begin(job.leaf, &job.copy, base::settings.opt_verify, &existing);
  // Out of descriptors or memory: every later file would fail alike.
  if (rc && platform::error_is_shortage(rc)) {
    std::string message = "Cannot create a copy of " + base::shown_name(job.result.name.c_str()) +
                          " on " + base::shown_name(job.result.dest.c_str()) + ": " + strerror(rc);
    base::fatal(message.c_str());
  }
  if (!destination_free(job, existing)) {
    job.target.copy_discard(&job.copy);
    return false;
  }
  if (rc == 0) {
    job.copy.origin = job.result.source;
    return true;
  }
  // No file can be made there at all: the volume is spent, not the file
  // refused. (A name the file system refuses fails the same create with
  // another error: the temporary carries the name.)
  if (rc == EROFS || rc == ENOSPC || rc == EDQUOT || rc == EMLINK) {
    place::say_volume_spent(job.target.letter(), rc);
    job.result.outcome = COPY_VOLUME_SPENT;
    return false;
  }
  // exFAT through FUSE says ENOENT for a name it will not take.
  bool name = rc == ENOENT || rc == EINVAL || rc == EILSEQ || rc == ENAMETOOLONG;
  cannot_open(job.result,
              std::string(name ? "the volume refused its name: " : "the volume refused it: ") +
                  strerror(rc));
  return false;
}

// Puts the channel in its state at the start of a file: both slots are free
// (the last file ended with the writer idle), so the channel is ours.
void channel_prepare(copy_job& job, base::byte_count size) {
  channel_record& channel = job.channel;
  channel.chunk_bytes = size < CHUNK_SIZE ? static_cast<int32_t>(size) : CHUNK_SIZE;
  channel.bytes_handed = 0;
  channel.chunk_given_up = false;
  channel.too_large.store(false);
  channel.target = &job.target;
  channel.copy = &job.copy;
  channel.copy_index = job.result.index;
  for (auto& cell : channel.progress_bar) cell.store('.', std::memory_order_relaxed);
}

// The file's line, on the console with the bar and in the log.
void announce(const copy_job& job, base::byte_count size) {
  std::string shown = base::shown_name(job.result.name.c_str());
  platform::con_printf("%s %s (%lu bytes)\r", "..........", shown.c_str(),
                       static_cast<unsigned long>(size));
  platform::con_flush();
  base::log_printf("%s (%lu bytes)\n", shown.c_str(), static_cast<unsigned long>(size));
}

// Whether the reads have reached the source's end: its length is asked
// only once they reach the length known (a source that shrank meanwhile
// ends with a read that delivers nothing). 0 or the error number: a failed
// test is a failed read, since stopping there would pass a short copy as
// whole.
int source_at_end(const copy_job& job, uint64_t bytes_read, int64_t* length, bool* end) {
  if (bytes_read >= static_cast<uint64_t>(*length))
    if (int rc = platform::file_length(job.source, length)) return rc;
  *end = static_cast<uint64_t>(*length) <= bytes_read;
  return 0;
}

// Reads the source to its end, handing each chunk to the writer. Returns 0,
// or the error number of a failed read, with *bytes_read what was read.
int stream(copy_job& job, uint64_t* bytes_read) {
  channel_record& channel = job.channel;
  // The end of the source, not its recorded size, ends the copy; the first
  // test takes the length as opened. Reads go on from what was read so far.
  int64_t length = job.result.source.size;
  if (length <= 0) return 0;
  uint32_t handed = 0;  // the count of the chunk handed over last
  for (;;) {
    // The other buffer, once the writer is done with what it held. All but
    // the chunk in this one is then written.
    int buffer = channel.buffer_toggle ^ 1;
    wait_until(
        &channel.buffer_free, [&channel, buffer] { return slot_free(channel, buffer); },
        writer_busy);
    const uint64_t written = *bytes_read - handed;
    uint32_t got = 0;
    if (int rc = platform::file_read(job.source, channel.copy_buffer[buffer],
                                     static_cast<uint32_t>(channel.chunk_bytes), &got))
      return rc;
    // Nothing delivered: the source ended under us. A zero request would
    // never get further.
    if (got == 0) return 0;
    platform::guard_bytes(channel.copy_buffer[buffer], got);
    channel.chunk_bytes = static_cast<int32_t>(got);
    const bool first = *bytes_read == 0;
    *bytes_read += got;

    int marks = bar_marks(channel, *bytes_read);
    for (int i = 0; i < marks; i++) {
      char dot = '.';  // never turn a "w" back into an "r"
      channel.progress_bar[i].compare_exchange_strong(dot, 'r', std::memory_order_relaxed);
    }
    bar_redraw(channel);
    bool end = false;
    int rc = source_at_end(job, *bytes_read, &length, &end);
    // A file of one chunk has nothing to overlap: writing it here spares
    // waking the writer and waiting for it. The writer is idle (the channel
    // is ours at the start of a file) and this buffer is not handed over,
    // so the writer still expects it next.
    if (rc == 0 && end && first) {
      write_and_mark(channel, buffer, got);
      return 0;
    }
    hand_over(channel, buffer, static_cast<int32_t>(got));
    handed = got;
    if (rc != 0 || end || channel.too_large.load()) return rc;
    // More than the one chunk its line was held for: it shows as it goes.
    if (first) platform::con_release();
    // Started here, while the writer has two chunks to write, it delays no
    // write.
    job.target.copy_send(&job.copy, written);
  }
}

// The line of a copy that is not on the volume after all, and its reason.
void not_on_volume(copy_result& file, const char* line, const std::string& why) {
  std::string shown = base::shown_name(file.dest.c_str());
  platform::con_printf(line, shown.c_str());
  base::log_printf(line, shown.c_str());
  file.failure = why;
}

void not_flushed(copy_result& file, int error) {
  not_on_volume(file, "%s - copy could not be flushed to the diskette.\n",
                std::string("it could not be flushed to the volume: ") + strerror(error));
}

// The copy waits for the volume's commit, once whole. 0 or COPY_SKIPPED.
int finish_copy(copy_job& job) {
  // A copy with a chunk missing is no copy: it never takes the name.
  if (job.channel.chunk_given_up) {
    job.target.copy_discard(&job.copy);
    job.result.failure = "a write failed and was given up";
    return COPY_SKIPPED;
  }
  if (job.channel.too_large.load()) {
    job.target.copy_discard(&job.copy);
    not_here(job, "larger than the file system on this diskette allows");
    return COPY_NOT_HERE;
  }
  if (int rc = job.target.copy_finish(&job.copy)) {
    not_flushed(job.result, rc);
    return COPY_SKIPPED;
  }
  return 0;
}

}  // namespace

channel_record* copier_start(char* buffers[2]) {
  base::keep_note_sources();
  channel_record* channel = new channel_record;
  channel->copy_buffer[0] = buffers[0];
  channel->copy_buffer[1] = buffers[1];
  create_event(&channel->data_ready, false, "1st\n");
  create_event(&channel->writer_idle, true, "2nd\n");
  create_event(&channel->buffer_free, false, "3rd\n");
  if (platform::thread_start(writer_thread, WRITER_STACK, channel) != 0)
    base::fatal("Cannot start thread.");
  return channel;
}

void copier_on_volume_end(channel_record& channel, std::function<void()> volume_end) {
  channel.volume_end = std::move(volume_end);
}

copy_result copyfile(channel_record& channel, platform::volume& target, int index) {
  const char* name = base::file_table.file_name[index];
  const base::byte_count size = base::file_table.file_size[index];
  copy_job job{channel, target, base_name(name), -1, {}, {}};
  job.result.index = index;
  job.result.name = name;
  job.result.dest = std::string(1, target.letter()) + ":" + job.leaf;

  open_source(job);
  platform::guard_start(job.source, base::settings.opt_move);  // /M: who else writes it
  // The copy goes to a temporary beside the destination; only a whole,
  // flushed copy takes the name.
  if (!begin_copy(job)) {
    platform::file_close(job.source);
    return job.result;
  }
  channel_prepare(job, size);
  // A file of one chunk: its line goes out in one piece, at its end.
  if (size <= CHUNK_SIZE) platform::con_hold();
  announce(job, size);

  uint64_t bytes_read = 0;
  channel.reading.store(true, std::memory_order_relaxed);
  int read_error = stream(job, &bytes_read);
  channel.reading.store(false, std::memory_order_relaxed);
  // The last chunk is written (or given up) once the writer is idle again.
  await_writer_idle(channel);
  if (read_error) {
    platform::con_release();
    target.copy_discard(&job.copy);
    platform::file_close(job.source);
    job.result.outcome = read_error;
    return job.result;
  }
  target.copy_send(&job.copy, bytes_read);
  platform::con_printf("\r           \n");
  platform::con_release();
  // Whether every byte of the source as it was opened went into the copy.
  platform::file_identity source_end;
  const platform::file_identity& start = job.result.source;
  // Only /M asks (it deletes a source only when it is unchanged).
  job.result.source_unchanged = base::settings.opt_move && start.ino != 0 &&
                                platform::file_identify(job.source, &source_end) == 0 &&
                                platform::same_state(source_end, start) &&
                                bytes_read == static_cast<uint64_t>(start.size) &&
                                platform::guard_end(job.source);
  platform::file_close(job.source);
  job.result.outcome = finish_copy(job);
  return job.result;
}

void commit_volume(platform::volume& target, std::vector<copy_result>* waiting) {
  std::vector<copy_result>& files = *waiting;
  auto check = [&files, &target](size_t i, const platform::file_identity& existing,
                        const platform::file_identity* made_from) {
    if (!made_from) return may_replace(files[i], existing, target.limits().stable_ids);
    // Made from another source under a name the file system folds alike.
    if (platform::same_file(*made_from, files[i].source)) return true;
    cannot_open(files[i], ANOTHER_COPY);
    return false;
  };
  std::vector<platform::commit_result> done =
      target.commit_pending(base::settings.opt_verify, check);
  for (size_t i = 0; i < files.size() && i < done.size(); i++) {
    copy_result& file = files[i];
    const platform::commit_result& r = done[i];
    file.outcome = r.kind == platform::commit_result::COMMITTED ? 0 : COPY_SKIPPED;
    if (r.kind == platform::commit_result::COMMITTED)
      base::keep_note_copy(file.dest, r.made, file.source);
    else if (r.kind == platform::commit_result::NOT_FLUSHED)
      not_flushed(file, r.error);
    else if (r.kind == platform::commit_result::DIFFERS)
      not_on_volume(file, "%s - copy differs from what was written; removed.\n",
                    "the copy read back differs from what was written");
  }
}

namespace {

// A source /M does not delete: "NAME - SAID; source kept." on the console
// and in the log, and the reason it is listed with at the end.
int source_kept(const char* name, const char* said, const char* listed, std::string* why) {
  std::string shown = base::shown_name(name);
  platform::con_printf("%s - %s; source kept.\n", shown.c_str(), said);
  base::log_printf("%s - %s; source kept.\n", shown.c_str(), said);
  if (why) *why = listed;
  return COPY_SKIPPED;
}

}  // namespace

int source_remove(const copy_result& copied, std::string* why) {
  const char* name = copied.name.c_str();
  if (copied.source_unchanged) {
    int rc = platform::path_delete_unchanged(name, copied.source);
    // One that cannot be deleted (read-only, say) stays, unreported; one
    // whose name now leads elsewhere (another file, a directory on the way
    // renamed or turned into a symbolic link) is not the file copied.
    if (rc == ELOOP)
      return source_kept(name, "reached through a symbolic link",
                         "its directory is reached through a symbolic link; the source was kept",
                         why);
    if (rc != ESTALE && rc != ENOENT && rc != ENOTDIR) return 0;
  }
  return source_kept(name, "changed while copied",
                     "it changed while it was copied; the source was kept", why);
}

}  // namespace pako::copy
