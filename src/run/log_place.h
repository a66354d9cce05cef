// Where the log may lie.
#pragma once

#include <stdint.h>

namespace pako::volume {
class drive;
class drives;
}  // namespace pako::volume

namespace pako::run {

// A log on the file system of a mounted volume in the target drive would
// hold that volume: it could not be unmounted at the change ("target is
// busy"), and the run would wait for ever. Ends the run through fatal,
// naming the log, when the open log lies there; does nothing otherwise
// (no log, a folder volume, a drive with nothing mounted).
void refuse_log_on_volume(const volume::drive& target);

// Whether a log on the file system with device number dev would lie on the
// volume in drive `letter` in that way (false for a drive not mapped).
bool log_on_volume(const volume::drives& d, char letter, uint64_t dev);
// Ends the run: the log `name` would lie on the volume in drive `letter`.
[[noreturn]] void log_refused(const char* name, char letter);

}  // namespace pako::run
