#include "volume/wildcards.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/sys.h"
#include "support/fake_volume.h"
#include "support/harness.h"

namespace pako::volume {
namespace {

using platform::sys;
using platform::sys_real;

using strings = std::vector<std::string>;

class Args : public testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_TRUE(getcwd(buf, sizeof buf));
    saved_cwd_ = buf;
    d_ = dir_.at("d");
    test::make_dir(d_);
    for (const char* n : {"b.zip", "a.zip", "B.ZIP", "c.txt", ".h.zip", "a*b"})
      test::write_file(d_ + "/" + n, "x");
    test::make_dir(d_ + "/dir.zip");
    ASSERT_EQ(chdir(d_.c_str()), 0);
    test::map_fake(drives_, 'A', d_);
  }
  void TearDown() override {
    sys = sys_real();
    ASSERT_EQ(chdir(saved_cwd_.c_str()), 0);
  }
  strings expand(strings args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return expand_arguments(drives_, static_cast<int>(argv.size()), argv.data());
  }
  test::temp_dir dir_;
  drives drives_;
  std::string d_, saved_cwd_;
};

TEST_F(Args, PatternsBecomePlainFilesInByteOrder) {
  EXPECT_EQ(expand({"pako", "*.zip", "A:"}),
            (strings{"pako", "a.zip", "b.zip", "A:"}));
  EXPECT_EQ(expand({"pako", "?.ZIP", "/P", "*.txt"}),
            (strings{"pako", "B.ZIP", "/P", "c.txt"}));
  // "*.*" is every plain name; hidden files and directories are not.
  EXPECT_EQ(expand({"pako", "*.*"}),
            (strings{"pako", "B.ZIP", "a*b", "a.zip", "b.zip", "c.txt"}));
  // The program's own name is never expanded.
  EXPECT_EQ(expand({"*.zip"}), (strings{"*.zip"}));
}

TEST_F(Args, ThePatternsDirectoryPartIsKept) {
  EXPECT_EQ(expand({"p", d_ + "/*.txt"}), (strings{"p", d_ + "/c.txt"}));
  EXPECT_EQ(expand({"p", "../d/a.*"}), (strings{"p", "../d/a.zip"}));
  EXPECT_EQ(expand({"p", "A:*.txt"}), (strings{"p", "A:c.txt"}));
  EXPECT_EQ(expand({"p", "A:\\*.txt"}), (strings{"p", "A:\\c.txt"}));
  // Only the part before the first wildcard counts as directory.
  EXPECT_EQ(expand({"p", "*/c.txt"}), (strings{"p", "*/c.txt"}));
}

TEST_F(Args, WhatMatchesNothingOrExistsStaysAsWritten) {
  EXPECT_EQ(expand({"p", "*.none", "nodir/*", "dir.*"}),
            (strings{"p", "*.none", "nodir/*", "dir.*"}));
  EXPECT_EQ(expand({"p", "a*b"}), (strings{"p", "a*b"}));  // a real file
  EXPECT_EQ(expand({"p", "plain", "A:"}), (strings{"p", "plain", "A:"}));
}

// Anything but a directory is a plain entry here: a read-only file and a
// symbolic link are taken (what they are is for the file table to judge).
TEST_F(Args, ReadOnlyFilesAndLinksAreTaken) {
  test::make_dir(d_ + "/more");
  test::make_dir(d_ + "/more/sub");
  test::write_file(d_ + "/more/ro", "x");
  ASSERT_EQ(chmod((d_ + "/more/ro").c_str(), 0444), 0);
  ASSERT_EQ(symlink("ro", (d_ + "/more/ln").c_str()), 0);
  EXPECT_EQ(expand({"p", "more/*"}), (strings{"p", "more/ln", "more/ro"}));
}

// A FAT volume as the kernel shows it: the drive's directory answers the
// attribute query, and H, S and HS carry hidden, system or both.
int fake_fat_attributes(int fd, uint32_t* attr) {
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) {
    errno = ENOTTY;
    return -1;
  }
  std::string name(path, n);
  name = name.substr(name.rfind('/') + 1);
  *attr = name == "H" ? 0x02 : name == "S" ? 0x04 : name == "HS" ? 0x06 : 0x20;
  return 0;
}

TEST_F(Args, OnFatHiddenAndSystemFilesAreNotTaken) {
  test::make_dir(d_ + "/fat");
  for (const char* n : {"H", "S", "HS", "F"}) test::write_file(d_ + "/fat/" + n, "x");
  sys.fat_attributes = fake_fat_attributes;
  EXPECT_EQ(expand({"p", "A:\\fat\\*"}), (strings{"p", "A:\\fat\\F"}));
  // A drive keeps no current directory: "A:fat\*" lies below its root too.
  EXPECT_EQ(expand({"p", "A:fat\\*"}), (strings{"p", "A:fat\\F"}));
}

}  // namespace
}  // namespace pako::volume
