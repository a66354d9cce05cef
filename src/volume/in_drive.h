// The volume in a drive as a run takes it: measured, with a failure below
// its root ending the run (waiting for a diskette would wait for ever), and
// locked, or said to be another run's; and the line that says a volume can
// take no file.
#pragma once

#include <stdint.h>

namespace pako::volume {

class drive;
struct volume_space;

constexpr uint32_t BLANK_SLACK = 1024;  // bytes a blank diskette may use

// Measures the volume in the drive, counting what is in use up to just past
// `in_use_limit`, and takes its lock. True with *space when a volume this
// run may use is there; false when none is, or when another run holds it
// (with a line saying so). A volume that cannot be read ends the run
// through fatal.
bool measure_and_take(drive& target, uint64_t in_use_limit, volume_space* space);

// Writes the line that names the medium in the drive to the log: for a
// mounted volume "Diskette in drive A: DEVICE, TYPE, label "LABEL", UUID
// UUID, N bytes" (read from the device; what cannot be read is said so),
// for a folder volume "Diskette in drive A: the folder DIR, N bytes".
// Nothing when no log is open or no volume is in the drive.
void log_medium(drive& target);

// Says, on the console and in the log, that the volume in the drive can
// take no file: it cannot be written (EROFS), or it has no name left for
// one (any other error).
void say_volume_spent(char letter, int error);

}  // namespace pako::volume
