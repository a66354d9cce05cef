#include "volume/lock_file.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/harness.h"
#include "volume/kinds.h"
#include "volume/lock.h"

namespace pako::volume {
namespace {

class Lock : public testing::Test {
 protected:
  void SetUp() override { setenv("PAKO_LOCK_DIR", dir_.path.c_str(), 1); }
  void TearDown() override {
    lock_release();
    unsetenv("PAKO_LOCK_DIR");
  }
  // The lock file's name for a key, learnt by taking and releasing it.
  std::string file_of(const std::string& key) {
    int holder;
    EXPECT_EQ(lock_take(key, &holder), 0);
    auto names = test::list_dir(dir_.path);
    EXPECT_EQ(names.size(), 1u);
    lock_release();
    EXPECT_EQ(test::list_dir(dir_.path).size(), 0u);  // removed at release
    return names.empty() ? "" : dir_.at(names[0]);
  }
  test::temp_dir dir_;
};

TEST_F(Lock, ASecondTakerIsRefusedAndToldTheHoldersPid) {
  int holder = -1;
  ASSERT_EQ(lock_take("drive one", &holder), 0);
  EXPECT_EQ(holder, 0);
  // Another open of the file conflicts like another process would.
  EXPECT_EQ(lock_take("drive one", &holder), EWOULDBLOCK);
  EXPECT_EQ(holder, getpid());
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    int h;
    _exit(lock_take("drive one", &h) == EWOULDBLOCK && h == getppid() ? 0 : 1);
  }
  int status;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Another key is another drive.
  EXPECT_EQ(lock_take("drive two", &holder), 0);
}

// A run killed outright leaves its lock file, never its lock.
TEST_F(Lock, AKilledHolderLeavesNoLock) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    int h;
    char c = lock_take("drive", &h) == 0 ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  int holder;
  EXPECT_EQ(lock_take("drive", &holder), EWOULDBLOCK);
  EXPECT_EQ(holder, child);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(test::list_dir(dir_.path).size(), 1u);
  EXPECT_EQ(lock_take("drive", &holder), 0);
  close(ready[0]);
  close(ready[1]);
}

// What someone else put under the lock's name is neither followed, nor
// written, nor waited on.
TEST_F(Lock, OnlyAPlainFileWithOneNameIsTaken) {
  std::string file = file_of("drive");
  std::string other = dir_.at("other");
  test::write_file(other, "keep");
  struct { const char* kind; int (*make)(const std::string&, const std::string&); } cases[] = {
      {"symbolic link", [](const std::string& f, const std::string& o) { return symlink(o.c_str(), f.c_str()); }},
      {"hard link", [](const std::string& f, const std::string& o) { return link(o.c_str(), f.c_str()); }},
      {"fifo", [](const std::string& f, const std::string&) { return mkfifo(f.c_str(), 0644); }},
      {"directory", [](const std::string& f, const std::string&) { return mkdir(f.c_str(), 0755); }},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.make(file, other), 0) << c.kind;
    int holder = -1;
    EXPECT_NE(lock_take("drive", &holder), 0) << c.kind;
    EXPECT_NE(lock_take("drive", &holder), EWOULDBLOCK) << c.kind;
    EXPECT_EQ(holder, 0) << c.kind;
    EXPECT_EQ(test::read_file(other), "keep") << c.kind;
    test::remove_tree(file);
  }
}

TEST_F(Lock, TwoNamesForOneDriveAreOneKey) {
  std::string real = dir_.at("real");
  test::make_dir(real);
  ASSERT_EQ(symlink(real.c_str(), dir_.at("link").c_str()), 0);
  auto mount_key = [](const std::string& dir) {
    return drive_lock_key(*make_mount_volume(dir));
  };
  EXPECT_EQ(mount_key(real), mount_key(dir_.at("link")));
  EXPECT_EQ(mount_key(real), mount_key(dir_.at("real/../real")));
  EXPECT_EQ(drive_lock_key(*make_folder_volume(real, 512)), mount_key(real));
  EXPECT_EQ(mount_key(dir_.at("missing")), "dir:" + dir_.at("missing"));
  auto dev1 = make_device_volume("/dev/sdb1", 0x811);
  auto dev2 = make_device_volume("/dev/disk/by-label/STICK", 0x811);
  EXPECT_EQ(drive_lock_key(*dev1), drive_lock_key(*dev2));
  EXPECT_NE(drive_lock_key(*dev1), mount_key(real));
}

// In a child process: the status of lock_volume(key, shared_key).
int in_child(const std::string& key, const std::string& shared_key) {
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    int h;
    int rc = lock_volume(key, shared_key, &h);
    _exit(rc == 0 ? 0 : rc == EWOULDBLOCK ? 1 : 2);
  }
  int status;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A volume is its file system, a folder volume its folder; folders share
// their file system with each other, never with a run that takes the whole
// file system; and the lock of a volume goes when another takes its place.
TEST_F(Lock, VolumesByFileSystemAndFolder) {
  auto mounted = make_mount_volume("/mnt");
  auto folder = make_folder_volume("/srv/vol", 512);
  volume_id id;
  id.dev = 0x811;
  id.ino = 42;
  std::string shared;
  EXPECT_EQ(volume_lock_key(*mounted, id, &shared), "fs:2065");
  EXPECT_EQ(shared, "");
  EXPECT_EQ(volume_lock_key(*folder, id, &shared), "folder:2065:42");
  EXPECT_EQ(shared, "fs:2065");

  // A run in a child: it takes folder 10 on fs 1, and on a byte from the
  // test the next volume, fs 2, answering a byte each time.
  int go[2], done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  fflush(nullptr);
  pid_t run = fork();
  if (run == 0) {
    int h;
    char c = lock_volume("folder:1:10", "fs:1", &h) == 0 ? 'y' : 'n';
    if (write(done[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(1);
    c = lock_volume("fs:2", "", &h) == 0 ? 'y' : 'n';
    if (write(done[1], &c, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(done[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(in_child("folder:1:11", "fs:1"), 0);  // another folder beside it
  EXPECT_EQ(in_child("folder:1:10", "fs:1"), 1);  // the same folder
  EXPECT_EQ(in_child("fs:1", ""), 1);             // its whole file system
  ASSERT_EQ(write(go[1], "x", 1), 1);
  ASSERT_EQ(read(done[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(in_child("folder:1:10", "fs:1"), 0);
  EXPECT_EQ(in_child("fs:1", ""), 0);
  EXPECT_EQ(in_child("fs:2", ""), 1);
  kill(run, SIGKILL);
  waitpid(run, nullptr, 0);
  for (int fd : {go[0], go[1], done[0], done[1]}) close(fd);
}

}  // namespace
}  // namespace pako::volume
