// Copies onto a volume: the temporary that takes its name only at the end,
// and a folder volume's capacity and accounting.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/files.h"
#include "platform/sys.h"
#include "support/harness.h"
#include "support/mounts.h"
#include "volume/drive.h"
#include "volume/drives.h"
#include "volume/group_commit.h"
#include "volume/kinds.h"
#include "volume/names.h"

namespace pako::volume {
namespace {

using namespace platform;

// A temporary's name of a run that is gone, and what that run, killed
// while it wrote it, leaves beside it in the root: its mark.
const char DEAD_TEMPORARY[] = ".pako-0123456789ab-1~X";
void mark_dead_run(const std::string& root) {
  test::write_file(root + "/.pako-run-0123456789ab", "");
}

// What a directory holds but the marks of runs (temp_record.h): this run's
// stays while the volume is in use.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const std::string& n : test::list_dir(dir))
    if (n.rfind(".pako-run-", 0) != 0) names.push_back(n);
  return names;
}

// Drive C: a folder volume of the size the test asks for; drive B: a
// mounted volume.
class VolumeCopy : public testing::Test {
 protected:
  void SetUp() override {
    c_ = dir_.at("c");
    b_ = dir_.at("b");
    test::make_dir(c_);
    test::make_dir(b_);
    drives_.map('B', make_mount_volume(b_));
    folder(2048);
    test::pretend_mounted(b_);
  }
  void TearDown() override {
    sys = sys_real();
    test::forget_mounts();
  }
  void folder(uint64_t capacity) { drives_.map('C', make_folder_volume(c_, capacity)); }
  drive& vol(char letter) { return *drives_.find(letter); }
  int copy_commit(drive& d, volume_copy* c, file_identity* made) {
    return volume::copy_commit(d, c, made);
  }
  // What the folder volume counts as used, and what a fresh walk finds (as
  // the volume walks: a dead run's left-over goes unseen).
  uint64_t kept() {
    volume_space s;
    volume_problem p;
    EXPECT_EQ(vol('C').measure(UINT64_MAX, &s, &p), 0);
    return s.in_use;
  }
  uint64_t walked() {
    int fd = open(c_.c_str(), O_RDONLY | O_DIRECTORY);
    uint64_t used = 0;
    std::string where;
    tree_walk(
        fd, true,
        [](void* ctx, const walk_entry& e) {
          *static_cast<uint64_t*>(ctx) += S_ISDIR(e.st.st_mode)
                                              ? FOLDER_UNIT
                                              : folder_units(static_cast<uint64_t>(e.st.st_size));
          return WALK_ON;
        },
        &used, &where, nullptr, vol('C').left_overs());
    close(fd);
    return used;
  }
  // What an unnamed copy holds, which no walk sees.
  static uint64_t unseen(const volume_copy& c) {
    return c.temp.unnamed ? folder_units(c.written) : 0;
  }
  static mode_t mode_of(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  static int write(drive& v, volume_copy& c, const std::string& data, size_t at, uint32_t n,
                   uint32_t* stored) {
    return v.copy_write(&c, data.data() + at, n, stored);
  }

  test::temp_dir dir_;
  std::string b_, c_;
  drives drives_;
};

TEST_F(VolumeCopy, WritePastCapacityStoresWhatFitsThenTheRest) {
  test::write_file(c_ + "/OTHER", std::string(600, 'o'));  // 2 of 4 units
  std::string data = test::make_bytes(1500, 7);
  volume_copy c;
  ASSERT_EQ(vol('C').copy_begin("NEW", &c), 0);
  uint32_t stored = 99;
  ASSERT_EQ(write(vol('C'), c, data, 0, 100, &stored), 0);
  EXPECT_EQ(stored, 100u);
  // 1024 bytes are left for this file: 924 more fit of 1400.
  EXPECT_EQ(write(vol('C'), c, data, 100, 1400, &stored), ENOSPC);
  EXPECT_EQ(stored, 924u);
  EXPECT_EQ(write(vol('C'), c, data, 1024, 476, &stored), ENOSPC);
  EXPECT_EQ(stored, 0u);  // still full

  // The user makes room; the retry writes only the rest.
  ASSERT_EQ(unlink((c_ + "/OTHER").c_str()), 0);
  ASSERT_EQ(write(vol('C'), c, data, 1024, 476, &stored), 0);
  EXPECT_EQ(stored, 476u);
  file_identity made;
  ASSERT_EQ(copy_commit(vol('C'), &c, &made), 0);
  EXPECT_EQ(test::read_file(c_ + "/NEW"), data);
  EXPECT_EQ(walked(), 1536u);
  EXPECT_EQ(kept(), walked());
}

TEST_F(VolumeCopy, FillingTheLastUnitExactlyFits) {
  std::string data(2048, 'f');
  uint32_t stored;
  volume_copy c;
  ASSERT_EQ(vol('C').copy_begin("FULL", &c), 0);
  EXPECT_EQ(write(vol('C'), c, data, 0, 2048, &stored), 0);
  EXPECT_EQ(write(vol('C'), c, data, 0, 1, &stored), ENOSPC);
  EXPECT_EQ(stored, 0u);
  file_identity made;
  ASSERT_EQ(copy_commit(vol('C'), &c, &made), 0);
  EXPECT_EQ(kept(), 2048u);
}

// A folder volume is walked once; what PAKO then copies, replaces, gives up
// and deletes there is counted as it happens, so the kept figure always
// matches a fresh walk.
TEST_F(VolumeCopy, OwnChangesKeepTheFolderFigureTrue) {
  test::make_dir(c_ + "/SUB");
  test::write_file(c_ + "/SUB/X", std::string(10, 'x'));
  test::write_file(c_ + "/OLD", std::string(3000, 'o'));
  folder(1048576);
  EXPECT_EQ(kept(), 512u + 512 + 3072);
  std::string data(70000, 'd');
  uint32_t stored;
  file_identity made;
  struct step {
    const char* what;
    std::function<void()> act;
  } steps[] = {
      {"new copy", [&] {
         volume_copy c;
         ASSERT_EQ(vol('C').copy_begin("NEW", &c), 0);
         ASSERT_EQ(write(vol('C'), c, data, 0, 1, &stored), 0);
         ASSERT_EQ(write(vol('C'), c, data, 0, 70000, &stored), 0);
         ASSERT_EQ(copy_commit(vol('C'), &c, &made), 0);
       }},
      {"copy over a file", [&] {
         volume_copy c;
         ASSERT_EQ(vol('C').copy_begin("OLD", &c), 0);
         ASSERT_EQ(write(vol('C'), c, data, 0, 2000, &stored), 0);
         ASSERT_EQ(copy_commit(vol('C'), &c, &made), 0);
       }},
      {"copy given up", [&] {
         volume_copy c;
         ASSERT_EQ(vol('C').copy_begin("GONE", &c), 0);
         ASSERT_EQ(write(vol('C'), c, data, 0, 5000, &stored), 0);
         vol('C').copy_discard(&c);
       }},
      {"deleted by name", [&] { ASSERT_EQ(name_delete(drives_, "C:\\NEW"), 0); }},
      {"deleted in a subdirectory", [&] { ASSERT_EQ(name_delete(drives_, "C:\\SUB\\X"), 0); }},
      {"left-over swept", [&] {
         test::write_file(c_ + "/" + DEAD_TEMPORARY, std::string(700, 't'));
         mark_dead_run(c_);
         vol('C').release();  // another run's: seen at the next look
         EXPECT_EQ(kept(), walked());
         vol('C').sweep_left_overs();
       }},
  };
  for (auto& s : steps) {
    s.act();
    EXPECT_EQ(kept(), walked()) << s.what;
  }
  EXPECT_EQ(kept(), 2048u + 512);  // OLD and the emptied SUB
  EXPECT_EQ(test::list_dir(c_), (std::vector<std::string>{"OLD", "SUB"}));
}

// A long copy in 64 KiB chunks: the room found at its first write holds to
// the last unit, across many chunks, and the kept figure stays that of a
// fresh walk after the full write, a refused chunk and the commit. A volume
// taken away during the copy fails a write before another megabyte is in.
TEST_F(VolumeCopy, LongWritesFillTheFolderExactlyAndSeeItGo) {
  test::write_file(c_ + "/OTHER", std::string(600, 'o'));  // 2 units
  folder(2097152);
  const uint32_t CHUNK = 65536;
  std::string data = test::make_bytes(32 * CHUNK, 3);
  uint32_t stored = 0;
  drive& v = vol('C');
  volume_copy c;
  ASSERT_EQ(v.copy_begin("BIG", &c), 0);
  for (int i = 0; i < 31; i++) ASSERT_EQ(write(v, c, data, i * CHUNK, CHUNK, &stored), 0) << i;
  // 2M less OTHER's 1024 bytes: the 32nd chunk stores all but 1024.
  EXPECT_EQ(write(v, c, data, 31 * CHUNK, CHUNK, &stored), ENOSPC);
  EXPECT_EQ(stored, CHUNK - 1024);
  EXPECT_EQ(kept(), walked() + unseen(c));
  EXPECT_EQ(write(v, c, data, 0, CHUNK, &stored), ENOSPC);  // still full
  EXPECT_EQ(stored, 0u);
  EXPECT_EQ(kept(), walked() + unseen(c));
  // Room made by hand is found by the retry of the rest.
  ASSERT_EQ(unlink((c_ + "/OTHER").c_str()), 0);
  ASSERT_EQ(write(v, c, data, 32 * CHUNK - 1024, 1024, &stored), 0);
  file_identity made;
  ASSERT_EQ(copy_commit(v, &c, &made), 0);
  EXPECT_EQ(test::read_file(c_ + "/BIG"), data);
  EXPECT_EQ(kept(), 2u * 1024 * 1024);
  EXPECT_EQ(kept(), walked());

  ASSERT_EQ(unlink((c_ + "/BIG").c_str()), 0);
  v.release();
  ASSERT_EQ(v.copy_begin("GONE", &c), 0);
  ASSERT_EQ(write(v, c, data, 0, CHUNK, &stored), 0);
  ASSERT_EQ(rename(c_.c_str(), (c_ + ".aside").c_str()), 0);
  int failed_at = -1, error = 0;
  for (int i = 1; i <= 17 && failed_at < 0; i++)
    if ((error = write(v, c, data, 0, CHUNK, &stored)) != 0) failed_at = i;
  EXPECT_GE(failed_at, 1);
  EXPECT_EQ(error, EIO);
  ASSERT_EQ(rename((c_ + ".aside").c_str(), c_.c_str()), 0);
  v.copy_discard(&c);
  EXPECT_EQ(walked(), 0u);
}

// A copy under way is a hidden temporary; the destination, and every other
// name of its file, keep what they held until the rename replaces the entry.
TEST_F(VolumeCopy, CopyTakesTheNameOnlyAtTheEnd) {
  test::write_file(b_ + "/DEST", "older");
  chmod((b_ + "/DEST").c_str(), 0640);
  ASSERT_EQ(link((b_ + "/DEST").c_str(), dir_.at("other-name").c_str()), 0);
  volume_copy c;
  ASSERT_EQ(vol('B').copy_begin("DEST", &c, false, nullptr, 0600), 0);
  EXPECT_TRUE(is_temporary_name(c.temp.name)) << c.temp.name;
  // It carries the name, so that a name the file system refuses is refused
  // before anything is written.
  EXPECT_TRUE(std::string(c.temp.name).ends_with("~DEST")) << c.temp.name;
  std::string data = test::make_bytes(5000, 3);
  uint32_t stored;
  ASSERT_EQ(write(vol('B'), c, data, 0, 5000, &stored), 0);
  EXPECT_EQ(test::read_file(b_ + "/DEST"), "older");
  EXPECT_EQ(test::read_file(b_ + "/" + c.temp.name), data);
  // Another run's sweep sees it in use.
  int dirfd = open(b_.c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_FALSE(temporary_remove_left_over(dirfd, c.temp.name, nullptr));
  file_identity made;
  ASSERT_EQ(copy_commit(vol('B'), &c, &made), 0);
  EXPECT_EQ(test::read_file(b_ + "/DEST"), data);
  EXPECT_EQ(test::read_file(dir_.at("other-name")), "older");
  const mode_t mask = umask(022);
  umask(mask);
  EXPECT_EQ(mode_of(b_ + "/DEST"), 0600u & ~mask) << "the mode asked for, not the replaced file's";
  // The run's mark stays while the volume is in use; nothing else.
  EXPECT_EQ(files_in(b_), std::vector<std::string>{"DEST"});
  EXPECT_EQ(test::list_dir(b_).size(), 2u);
  // What the run notes of its copy: the file, its size and time (the
  // rename may touch the ctime).
  file_identity now;
  ASSERT_EQ(name_identify(drives_, "B:DEST", &now), 0);
  EXPECT_TRUE(same_file(now, made));
  EXPECT_EQ(now.size, 5000);
  EXPECT_EQ(now.mtime.tv_nsec, made.mtime.tv_nsec);
  // A name of that form without its mark is not a left-over; with the
  // mark of a run that is gone, it is.
  test::write_file(b_ + "/" + DEAD_TEMPORARY, "half");
  EXPECT_FALSE(temporary_remove_left_over(dirfd, DEAD_TEMPORARY, nullptr));
  mark_dead_run(b_);
  EXPECT_TRUE(temporary_remove_left_over(dirfd, DEAD_TEMPORARY, nullptr));
  EXPECT_FALSE(test::file_exists(b_ + "/" + DEAD_TEMPORARY));
  close(dirfd);
  // Names a drive cannot hold are refused before anything is made.
  for (const char* bad : {"C:REPORT.TXT", ".", "..", "a/b"})
    EXPECT_EQ(vol('B').copy_begin(bad, &c), EINVAL) << bad;
  // Leaving the volume takes the run's mark; a sweep the dead run's.
  vol('B').release();
  vol('B').sweep_left_overs();
  EXPECT_EQ(test::list_dir(b_), std::vector<std::string>{"DEST"});
}

// A commit that fails on the way leaves the destination as it was and no
// temporary behind.
TEST_F(VolumeCopy, FailedCommitLeavesTheOlderFile) {
  const struct {
    const char* what;
    void (*install)();
  } faults[] = {
      {"flush", [] { sys.fsync = sys.syncfs = [](int) { errno = EIO; return -1; }; }},
      {"renameat", [] {
         sys.renameat = [](int, const char*, int, const char*) { errno = EIO; return -1; };
       }},
  };
  for (auto& f : faults) {
    test::write_file(b_ + "/DEST", "older");
    volume_copy c;
    ASSERT_EQ(vol('B').copy_begin("DEST", &c), 0);
    uint32_t stored;
    ASSERT_EQ(write(vol('B'), c, "newer", 0, 5, &stored), 0);
    sys_table saved = sys;
    f.install();
    file_identity made;
    EXPECT_EQ(copy_commit(vol('B'), &c, &made), EIO) << f.what;
    sys = saved;
    EXPECT_EQ(test::read_file(b_ + "/DEST"), "older") << f.what;
    EXPECT_EQ(files_in(b_), std::vector<std::string>{"DEST"}) << f.what;
  }
  // A destination that turned read-only meanwhile is not replaced.
  volume_copy c;
  ASSERT_EQ(vol('B').copy_begin("DEST", &c), 0);
  chmod((b_ + "/DEST").c_str(), 0444);
  file_identity made;
  EXPECT_NE(copy_commit(vol('B'), &c, &made), 0);
  EXPECT_EQ(test::read_file(b_ + "/DEST"), "older");
  EXPECT_EQ(files_in(b_), std::vector<std::string>{"DEST"});
  chmod((b_ + "/DEST").c_str(), 0644);
}


// What a file system takes as the largest file: FAT under 4 GiB, ext2 by
// its block map (1K blocks: about 16 GiB), exFAT and NTFS nothing a file
// meets.
TEST(FileSizeLimit, ByFileSystemFamily) {
  EXPECT_EQ(family_max_file_size(fs_family::FAT, 32768), 4294967295u);
  EXPECT_EQ(family_max_file_size(fs_family::EXT, 1024), 17247252480u);
  EXPECT_EQ(family_max_file_size(fs_family::EXT, 4096), (uint64_t{1} << 41) - 4096);
  for (fs_family f : {fs_family::EXFAT, fs_family::NTFS, fs_family::OTHER, fs_family::FUSE_UNKNOWN})
    EXPECT_EQ(family_max_file_size(f, 4096), 0u);
}

}  // namespace
}  // namespace pako::volume
