// Mounted volumes without privileges: a plain folder that the system-call
// table's statx reports as the root of a mount stands for a file system
// mounted on the drive's directory.
#pragma once

#include <string>

namespace pako::test {

// Makes statx (in platform::sys) call dir a mount root (the one of the
// test), with every other directory not one. Undone by forget_mounts or by
// putting sys back.
void pretend_mounted(const std::string& dir);
void forget_mounts();

}  // namespace pako::test
