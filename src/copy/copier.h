// The double-buffered copier: the main thread reads, a writer thread writes.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/volume.h"

namespace pako::copy {

constexpr uint32_t CHUNK_SIZE = 65536;
constexpr uint32_t WRITER_STACK = 20000;
constexpr int COPY_SKIPPED = -1;
// Not copied, and not given up: the file cannot stand on this volume (its
// name is taken by another file's copy of this run, or it is larger than
// the file system allows) and waits for another one.
constexpr int COPY_NOT_HERE = -2;
// Not copied: the volume can take no file at all (no name left for one, or
// it cannot be written). The file waits for the next volume.
constexpr int COPY_VOLUME_SPENT = -3;

// The channel between the reader and the writer thread: the two transfer
// buffers (the driver's: it allocates and releases them), the chunk handed
// over, the progress bar and the semaphores ordering each hand-over.
struct channel_record;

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

// What copying one file came to, and what its source was.
struct copy_result {
  // 0 when the file is on the volume completely (from copyfile: written
  // whole, waiting for the volume's commit; from commit_volume: committed);
  // COPY_SKIPPED when it is not (the destination cannot or must not be
  // replaced, a chunk was given up, the flush failed, the copy read back
  // differs), the destination then being as it was; COPY_NOT_HERE or
  // COPY_VOLUME_SPENT, the line said; or the error number of a failed read.
  int outcome = COPY_SKIPPED;
  int32_t index = -1;
  std::string name;                // the source's name (the table's is emptied)
  std::string dest;                // "A:NAME"
  platform::file_identity source;  // the source as it was opened
  // Every byte of the source as opened went into the copy, and it did not
  // change meanwhile.
  bool source_unchanged = false;
  // COPY_SKIPPED: why the file is not on the volume.
  std::string failure;
};

// Copies one file table entry onto the target volume. The copy is written
// under a hidden temporary name and waits there for the volume's commit;
// nothing else ever stands under the name. Ends the process (22) when the
// source cannot be opened.
copy_result copyfile(channel_record& channel, platform::volume& target, int index);

// The volume's commit (platform::volume::commit_pending) for the copies
// that wait on it, `waiting` being their copyfile results in order: each
// outcome becomes 0 (committed; noted as this run's copy) or COPY_SKIPPED
// with its line said (console and log) and its failure.
void commit_volume(platform::volume& target, std::vector<copy_result>* waiting);

// After commit_volume made the outcome 0, under /M: deletes the source
// while it is still the file that was read and unchanged since, every byte
// copied. Otherwise keeps it, says so on the console and in the log, and
// returns COPY_SKIPPED. Returns 0 when deleted, or when it could not be
// (a read-only source stays without a word).
int source_remove(const copy_result& copied, std::string* why = nullptr);

}  // namespace pako::copy
