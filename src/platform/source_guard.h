// Whether anyone else wrote a source while PAKO copied it. Times and size
// do not tell: a write through a shared mapping changes neither the
// modification nor the change time on some file systems (tmpfs), and a
// writer that still holds the file open may write the moment after. /M
// deletes a source only when this says nobody wrote it.
//
// The guard is a read lease on the source's read-only handle: it cannot be
// had while anyone has the file open for writing or mapped writably, and a
// later open for writing (or a truncation) breaks it. The kernel signals
// the holder and holds the opener back until the lease is given up; the
// handler gives it up at once and remembers that the file was opened for
// writing. Where no lease can be had for another reason (not the file's
// owner without CAP_LEASE, a file system without leases), the bytes the
// copy read are checked against the source read again once the copy is
// done. One source at a time, main thread only.
#pragma once

#include <stddef.h>

namespace pako::platform {

// Starts guarding the source open read-only at `h`; does nothing unless
// `wanted` (a copy without /M needs no guard).
void guard_start(int h, bool wanted);

// The bytes the copy read next from the source, in order.
void guard_bytes(const void* data, size_t n);

// Ends the guard of the source at `h` (still open): true when nobody had
// it open for writing meanwhile (with a lease), or when it still holds what
// the copy read (without one); true too when nothing was guarded. Gives the
// lease up.
bool guard_end(int h);

}  // namespace pako::platform
