// The double-buffered copier: the main thread reads, a writer thread writes.
#pragma once

#include <stdint.h>

namespace pako::copy {

constexpr uint32_t CHUNK_SIZE = 65536;
constexpr uint32_t WRITER_STACK = 20000;
constexpr int COPY_SKIPPED = -1;

// The two transfer buffers; the driver allocates and releases them (main
// thread). Their contents: copyfile (main thread) fills one while the
// writer thread drains the other, the channel ordering each hand-over.
extern char* copy_buffer[2];

// Creates the channel's events and starts the writer thread; ends
// the process when it cannot.
void copier_start();

// Copies one file table entry onto the target drive. The copy is written
// under a hidden temporary name in the destination's directory and takes
// the destination's name only once it is whole and flushed; nothing else
// ever stands under the name. Returns 0 when the file is on the volume
// completely; COPY_SKIPPED when it is not (the destination cannot or must
// not be replaced, or a chunk was given up), the destination then being as
// it was; or the error number of a failed read. Ends the process (22) when
// the source cannot be opened.
int copyfile(int index);

// After copyfile returned 0 for the entry, under /M: deletes its source
// while it is still the file that was read and unchanged since, every byte
// copied. Otherwise keeps it, says so on the console and in the log, and
// returns COPY_SKIPPED. Returns 0 when deleted, or when it could not be
// (a read-only source stays without a word).
int source_remove(int index);

}  // namespace pako::copy
