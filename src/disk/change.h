// Moving on to the next diskette.
#pragma once

namespace pako::disk {

// want_new != 0: waits for the next diskette (a key under /P, else by
// watching the drive). Then, always, logs the change and wipes under /W.
void new_diskette(int want_new);

}  // namespace pako::disk
