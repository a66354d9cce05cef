// The double-buffered copier: the main thread reads, a writer thread writes.
#pragma once

#include <stdint.h>

#include <string>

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

// What copying one file came to, and what its source was.
struct copy_result {
  // 0 when the file is on the volume completely; COPY_SKIPPED when it is
  // not (the destination cannot or must not be replaced, or a chunk was
  // given up), the destination then being as it was; COPY_NOT_HERE or
  // COPY_VOLUME_SPENT, the line said; or the error number of a failed read.
  int outcome = COPY_SKIPPED;
  platform::file_identity source;  // the source as it was opened
  // Every byte of the source as opened went into the copy, and it did not
  // change meanwhile.
  bool source_unchanged = false;
  // COPY_SKIPPED: why the file is not on the volume.
  std::string failure;
};

// Copies one file table entry onto the target volume. The copy is written
// under a hidden temporary name and takes the destination's name only once
// it is whole and flushed; nothing else ever stands under the name. Ends
// the process (22) when the source cannot be opened.
copy_result copyfile(channel_record& channel, platform::volume& target, int index);

// After copyfile returned 0 for the entry, under /M: deletes its source
// while it is still the file that was read and unchanged since, every byte
// copied. Otherwise keeps it, says so on the console and in the log, and
// returns COPY_SKIPPED. Returns 0 when deleted, or when it could not be
// (a read-only source stays without a word).
int source_remove(int index, const copy_result& copied, std::string* why = nullptr);

}  // namespace pako::copy
