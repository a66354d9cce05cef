// Where the log may lie.
#pragma once

namespace pako::volume {
class drive;
}  // namespace pako::volume

namespace pako::run {

// A log on the file system of a mounted volume in the target drive would
// hold that volume: it could not be unmounted at the change ("target is
// busy"), and the run would wait for ever. Ends the run through fatal,
// naming the log, when the open log lies there; does nothing otherwise
// (no log, a folder volume, a drive with nothing mounted).
void refuse_log_on_volume(const volume::drive& target);

}  // namespace pako::run
