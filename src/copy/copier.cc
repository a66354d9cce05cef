// The copy of one file: its source opened, its temporary made beside the
// destination, its bytes streamed through the channel to the writer, and
// the copy left waiting for the volume's commit.
#include "copy/copier.h"

#include <errno.h>
#include <string.h>

#include <chrono>
#include <string>

#include "base/account.h"
#include "base/fatal.h"
#include "base/file_table.h"
#include "base/log.h"
#include "base/shown.h"
#include "copy/channel.h"
#include "copy/commit.h"
#include "copy/destination.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/source_guard.h"
#include "volume/drive.h"
#include "volume/file_system.h"
#include "volume/in_drive.h"
#include "volume/names.h"
#include "volume/volume_copy.h"

namespace pako::copy {

volume::dest_place place_of(const copy_context& ctx, uint32_t index) {
  const base::file_table& table = ctx.table;
  volume::dest_place where;
  for (uint32_t d : table.dirs_of(index)) {
    const base::dir_entry& e = table.dirs[d];
    volume::dest_dir dir;
    dir.name = e.name;
    if (!e.target) {
      dir.mode = e.mode & 0777;
      dir.keep_time = ctx.keep_times;
      dir.mtime = e.mtime;
    }
    where.dirs.push_back(std::move(dir));
  }
  where.leaf = table.leaf(index);
  return where;
}

std::string dest_name(char letter, const volume::dest_place& where) {
  std::string dir = where.dir_path();
  return std::string(1, letter) + ":" + (dir.empty() ? "" : dir + "/") + where.leaf;
}

namespace {

// The copy under way: the volume it goes onto and its temporary there, and
// the source it is read from. Main thread; the writer reaches the copy
// through the channel.
struct copy_job {
  copy_job(const copy_context& c, channel_record& ch, volume::drive& t, uint32_t index)
      : ctx(c), channel(ch), target(t), where(place_of(c, index)),
        dest{c, t, result, where.leaf, where.dir_path()} {}
  const copy_context& ctx;
  channel_record& channel;
  volume::drive& target;
  copy_result result;  // its index, name and destination too
  volume::volume_copy copy;
  int source = -1;  // open for reading
  volume::dest_place where;  // where it goes on the volume
  destination dest;
};

// Opens the source; one that is gone ends the run (22): the table said it
// was there.
void open_source(copy_job& job) {
  const char* name = job.result.name.c_str();
  if (int rc = volume::name_open_read(job.ctx.drives, name, &job.source, &job.result.source)) {
    if (job.channel.volume_end) job.channel.volume_end();
    // The system failing (no descriptor left, an I/O error) is no missing
    // source: the run ends as any failure does, with the reason.
    if (!platform::error_means_unusable(rc))
      base::fatal("copyfile: Cannot open %s for input: %s", base::shown_name(name).c_str(),
                  strerror(rc));
    const std::string shown = base::shown_name(job.result.name.c_str());
    platform::con_printf("copyfile: Cannot open %s for input\n%s: %s\n", shown.c_str(),
                         shown.c_str(), strerror(rc));
    base::report_account_after_fatal(true);
    platform::proc_exit(base::EXIT_NO_SOURCE);
  }
}

// Makes the temporary the copy goes to; false, with the line said, when
// the destination is not to be replaced or cannot be made.
bool begin_copy(copy_job& job) {
  // The destination is looked at once, as the temporary is made beside it.
  platform::file_identity existing;
  // The copy's permission bits are the source's (less the umask): a
  // private file stays private on the volume.
  const uint32_t mode = job.result.source.mode ? job.result.source.mode & 0777 : 0666;
  int rc = job.target.copy_begin(job.where, &job.copy, job.ctx.verify, &existing, mode,
                                 job.ctx.names_apart);
  // Out of descriptors or memory: every later file would fail alike.
  if (rc && platform::error_is_shortage(rc))
    base::fatal("Cannot create a copy of %s on %s: %s",
                base::shown_name(job.result.name.c_str()).c_str(),
                base::shown_name(job.result.dest.c_str()).c_str(), strerror(rc));
  if (!job.dest.free(existing)) {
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
  if (volume::volume_spent(rc)) {
    volume::say_volume_spent(job.target.letter(), rc);
    job.result.outcome = copy_outcome::VOLUME_SPENT;
    return false;
  }
  cannot_open(job.result, std::string(volume::name_refused(rc) ? "the volume refused its name: "
                                                               : "the volume refused it: ") +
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
  channel.given_up_error = 0;
  channel.too_large.store(false);
  channel.target = &job.target;
  channel.copy = &job.copy;
  channel.copy_size = size;
  channel.copy_name = &job.result.name;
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

// Whether a chunk is worth handing to the writer. Two threads gain only
// where one would wait for a device while the other works: a source read
// from the page cache into a file system's page cache is copying at memory
// speed on both sides, and the hand-over then only has one side look for
// the other (or sleep and be woken) at every chunk. So while reads and
// writes both end within QUICK_LIMIT, the reader writes each chunk itself;
// after one that took longer, it hands the next PACE_CHUNKS over.
class pace {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr std::chrono::microseconds QUICK_LIMIT{100};
  static constexpr int PACE_CHUNKS = 32;

  void took(clock::time_point since) {
    if (clock::now() - since > QUICK_LIMIT) hand_left_ = PACE_CHUNKS;
  }
  // Asked once a chunk: true to write it here.
  bool write_here() {
    if (hand_left_ == 0) return true;
    hand_left_--;
    return false;
  }

 private:
  int hand_left_ = 0;
};

// Reads the source to its end, handing each chunk to the writer or writing
// it here (see pace). Returns 0, or the error number of a failed read, with
// *bytes_read what was read.
int stream(copy_job& job, uint64_t* bytes_read) {
  channel_record& channel = job.channel;
  // The end of the source, not its recorded size, ends the copy; the first
  // test takes the length as opened. Reads go on from what was read so far.
  int64_t length = job.result.source.size;
  if (length <= 0) return 0;
  uint32_t handed = 0;  // the count of the chunk handed over last
  pace pacing;
  for (;;) {
    // The other buffer, once the writer is done with what it held. All but
    // the chunk in this one is then written.
    int buffer = channel.buffer_toggle ^ 1;
    wait_until(
        &channel.buffer_free, [&channel, buffer] { return slot_free(channel, buffer); },
        writer_busy);
    const uint64_t written = *bytes_read - handed;
    uint32_t got = 0;
    const pace::clock::time_point read_start = pace::clock::now();
    if (int rc = platform::file_read(job.source, channel.copy_buffer[buffer],
                                     static_cast<uint32_t>(channel.chunk_bytes), &got))
      return rc;
    pacing.took(read_start);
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
    // Written here as the writer would, once the writer has written all it
    // was given: the chunks reach the file and the bar in their order, and
    // this buffer, not handed over, is still the one the writer expects.
    if (rc == 0 && pacing.write_here() && slot_free(channel, channel.buffer_toggle)) {
      if (first) platform::con_release();
      const pace::clock::time_point write_start = pace::clock::now();
      write_and_mark(channel, buffer, got);
      pacing.took(write_start);
      handed = 0;
      if (end || channel.too_large.load()) return 0;
      job.target.copy_send(&job.copy, *bytes_read);
      continue;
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

// The copy waits for the volume's commit, once whole: COPIED, or why not.
copy_outcome finish_copy(copy_job& job) {
  // A copy with a chunk missing is no copy: it never takes the name.
  if (job.channel.chunk_given_up) {
    job.target.copy_discard(&job.copy);
    job.result.failure = std::string("a write failed and was given up: ") +
                         strerror(job.channel.given_up_error);
    return copy_outcome::SKIPPED;
  }
  if (job.channel.too_large.load()) {
    job.target.copy_discard(&job.copy);
    job.dest.not_here("larger than the file system on this diskette allows");
    return copy_outcome::NOT_HERE;
  }
  if (int rc = job.target.copy_finish(&job.copy)) {
    not_flushed(job.result, rc);
    return copy_outcome::SKIPPED;
  }
  return copy_outcome::COPIED;
}

}  // namespace

copy_result copyfile(channel_record& channel, volume::drive& target, const copy_context& ctx,
                     uint32_t index) {
  const base::byte_count size = ctx.table.size(index);
  copy_job job(ctx, channel, target, index);
  job.result.index = index;
  job.result.name = ctx.table.path(index);
  job.result.dest = dest_name(target.letter(), job.where);

  // "DIR\\" on the host, say: no name is left for the copy.
  if (job.where.leaf.empty()) {
    std::string shown = base::shown_name(job.result.name.c_str());
    platform::con_printf("%s - its name ends in a separator, which leaves its copy no name.\n",
                         shown.c_str());
    base::log_printf("%s - its name ends in a separator, which leaves its copy no name.\n",
                     shown.c_str());
    job.result.failure = "its name ends in a separator: its copy would have no name";
    return job.result;
  }
  open_source(job);
  platform::guard_start(job.source, ctx.move);  // /M: who else writes it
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
    job.result.outcome = copy_outcome::READ_FAILED;
    job.result.error = read_error;
    return job.result;
  }
  target.copy_send(&job.copy, bytes_read);
  job.result.bytes = bytes_read;
  platform::con_printf("\r           \n");
  platform::con_release();
  // Whether every byte of the source as it was opened went into the copy.
  platform::file_identity source_end;
  const platform::file_identity& start = job.result.source;
  // Only /M asks (it deletes a source only when it is unchanged).
  job.result.source_unchanged = ctx.move && start.ino != 0 &&
                                platform::file_identify(job.source, &source_end) == 0 &&
                                platform::same_state(source_end, start) &&
                                bytes_read == static_cast<uint64_t>(start.size) &&
                                platform::guard_end(job.source);
  platform::file_close(job.source);
  job.copy.keep_time = ctx.keep_times;
  job.copy.mtime = start.mtime;
  job.result.outcome = finish_copy(job);
  return job.result;
}

}  // namespace pako::copy

namespace pako::copy {

copy_result make_directory(volume::drive& target, const copy_context& ctx, uint32_t index) {
  copy_result r;
  r.index = index;
  r.name = ctx.table.path(index);
  const volume::dest_place where = place_of(ctx, index);
  r.dest = dest_name(target.letter(), where);
  std::string shown = base::shown_name(r.dest.c_str());
  int rc = target.make_dirs(where.dirs);
  if (rc && platform::error_is_shortage(rc))
    base::fatal("Cannot make %s: %s", shown.c_str(), strerror(rc));
  if (rc && volume::volume_spent(rc)) {
    volume::say_volume_spent(target.letter(), rc);
    r.outcome = copy_outcome::VOLUME_SPENT;
    return r;
  }
  if (rc) {
    cannot_open(r, std::string(volume::name_refused(rc) ? "the volume refused its name: "
                                                        : "the volume refused it: ") +
                       strerror(rc));
    r.outcome = copy_outcome::SKIPPED;
    return r;
  }
  platform::con_printf("           %s (directory)\n", shown.c_str());
  base::log_printf("%s (directory)\n", shown.c_str());
  r.outcome = copy_outcome::COPIED;
  return r;
}

}  // namespace pako::copy
