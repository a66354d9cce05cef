// pako on real mounted volumes (no _SIZE: space from statvfs): a 1440K
// tmpfs and loop-mounted 1440K ext2 and FAT images. Root only; skipped
// otherwise, and a kind the kernel cannot mount is skipped with the reason.
//
// Each test mounts a private tmpfs as its base, so that every mount below it
// can be moved and none leaks into the host's mount table; teardown detaches
// the base, and everything under it with it, also after a failure.
//
// The drive is base/slot/disk, the root of the volume. A volume is inserted
// as an automounter would make it appear: mounted first at a staging place
// (a small holder tmpfs with the mount point "disk" in it), then the holder
// is moved onto base/slot in one step, so pako never sees a bare directory
// at the drive's place. Ejecting detaches the holder, and the drive's
// directory is gone with it.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/harness.h"
#include "support/session.h"

namespace pako::test {
namespace {

enum class kind { tmpfs, ext2, fat };

const char* kind_name(kind k) {
  return k == kind::tmpfs ? "tmpfs" : k == kind::ext2 ? "ext2" : "fat";
}

// Runs a command line quietly; true when it succeeded.
bool sh(const std::string& command) {
  return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

struct rig {
  temp_dir dir;
  std::string base = dir.at("base");
  std::string slot = base + "/slot";
  std::string stage = base + "/stage";
  std::string drive = slot + "/disk";
  std::string src = dir.at("src");
  bool base_mounted = false;
  int images = 0;

  ~rig() {
    if (base_mounted) umount2(base.c_str(), MNT_DETACH);
  }

  // Empty when the base is up; otherwise why not.
  std::string start() {
    make_dir(base);
    make_dir(src);
    if (mount("tmpfs", base.c_str(), "tmpfs", 0, "size=16m") != 0)
      return std::string("mount tmpfs: ") + strerror(errno);
    base_mounted = true;
    if (mount(nullptr, base.c_str(), nullptr, MS_PRIVATE, nullptr) != 0)
      return std::string("make private: ") + strerror(errno);
    make_dir(slot);
    return "";
  }

  // Puts a fresh, empty volume into the drive. Empty, or why it failed.
  std::string insert(kind k) {
    make_dir(stage);
    if (mount("tmpfs", stage.c_str(), "tmpfs", 0, "size=64k") != 0)
      return std::string("mount holder: ") + strerror(errno);
    std::string point = stage + "/disk";
    make_dir(point);
    if (k == kind::tmpfs) {
      if (mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1440k") != 0)
        return std::string("mount tmpfs: ") + strerror(errno);
    } else {
      std::string image = base + "/image-" + std::to_string(++images);
      write_file(image, "");
      if (truncate(image.c_str(), 1440 * 1024) != 0) return "cannot size the image";
      // ext2: 1 KiB blocks, nothing reserved, no resize inode and no
      // lost+found, so what stays in use is the root directory's one block
      // and a fresh image counts as blank. FAT: the root lies outside the
      // data area, nothing is in use.
      const bool ext2 = k == kind::ext2;
      std::string type = ext2 ? "ext2" : "vfat";
      if (!sh(ext2 ? "mkfs.ext2 -q -F -b 1024 -m 0 -N 32 -O ^resize_inode " + image
                   : "mkfs.vfat " + image))
        return ext2 ? "mkfs.ext2 failed" : "mkfs.vfat failed (dosfstools missing?)";
      if (!sh("mount -t " + type + " -o loop " + image + " " + point))
        return "the kernel cannot loop-mount " + type + " here";
      if (ext2 && rmdir((point + "/lost+found").c_str()) != 0) return "cannot remove lost+found";
    }
    if (mount(stage.c_str(), slot.c_str(), nullptr, MS_MOVE, nullptr) != 0)
      return std::string("move the volume into the drive: ") + strerror(errno);
    return "";
  }

  void eject() {
    umount2(slot.c_str(), MNT_DETACH);
  }

  run_options options(std::vector<std::string> args) const {
    run_options o;
    o.args = std::move(args);
    o.env = {{"PAKO_DRIVE_A", drive}};
    o.timeout_seconds = 60;
    return o;
  }

  std::string source(const std::string& name, size_t size, uint32_t seed) const {
    std::string path = src + "/" + name;
    write_file(path, make_bytes(size, seed));
    return path;
  }
};

// A session that cannot outlive its test: a failed assertion would leave
// pako polling an empty drive for ever.
struct running {
  session s;
  ~running() {
    if (s.pid > 0) {
      kill(s.pid, SIGKILL);
      session_finish(&s, 5);
    }
  }
};

uint64_t free_bytes(const std::string& dir) {
  struct statvfs st;
  if (statvfs(dir.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

class RealVolume : public ::testing::TestWithParam<kind> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "real volumes need root (mount); not root here";
    std::string why = r.start();
    if (why.empty()) why = r.insert(GetParam());
    if (!why.empty()) GTEST_SKIP() << kind_name(GetParam()) << " volume unavailable: " << why;
  }
  rig r;
};

// statvfs decides: a fresh volume is blank and /H takes it; once a file is on
// it, /H refuses it before anything is copied.
TEST_P(RealVolume, BlankFromStatvfs) {
  std::string first = r.source("first.dat", 5000, 1);
  run_result a = run_program(r.options({"/H", "1", first, "A:"}));
  EXPECT_EQ(a.status, 0) << a.out;
  EXPECT_EQ(a.out.find("/H option requires blank diskettes."), std::string::npos) << a.out;
  EXPECT_EQ(read_file(r.drive + "/first.dat"), read_file(first));

  std::string second = r.source("second.dat", 100, 2);
  run_result b = run_program(r.options({"/H", "1", second, "A:"}));
  EXPECT_EQ(b.status, 2) << b.out;
  EXPECT_NE(b.out.find("/H option requires blank diskettes.\n"), std::string::npos) << b.out;
  EXPECT_FALSE(file_exists(r.drive + "/second.dat"));
}

// Default mode, two files that need a volume each: pako asks for the volume
// to go, sees the drive's directory vanish with the unmount, waits while the
// drive is empty, and takes the fresh volume mounted at the same place.
TEST_P(RealVolume, AutomaticChangeByUnmountAndMount) {
  std::string big = r.source("big.dat", 1000000, 3);
  std::string other = r.source("other.dat", 900000, 4);
  running run;
  session& s = run.s;
  session_start(&s, r.options({big, other, "A:"}));
  ASSERT_TRUE(session_expect(&s, "Remove diskette in drive A\n")) << s.out;
  // The first volume is complete before it is asked for.
  EXPECT_EQ(list_dir(r.drive), std::vector<std::string>{"big.dat"});
  EXPECT_EQ(read_file(r.drive + "/big.dat"), read_file(big));
  r.eject();
  ASSERT_TRUE(session_expect(&s, "Insert new diskette in drive A\n")) << s.out;
  // Nothing in the drive: it keeps waiting and writes nowhere.
  EXPECT_FALSE(session_expect(&s, "other.dat", 0.3)) << s.out;
  EXPECT_FALSE(file_exists(r.slot + "/disk"));
  std::string why = r.insert(GetParam());
  ASSERT_EQ(why, "");
  EXPECT_EQ(session_finish(&s, 30), 0) << s.out;
  EXPECT_EQ(list_dir(r.drive), std::vector<std::string>{"other.dat"});
  EXPECT_EQ(read_file(r.drive + "/other.dat"), read_file(other));
}

INSTANTIATE_TEST_SUITE_P(Kinds, RealVolume, ::testing::Values(kind::tmpfs, kind::ext2, kind::fat),
                         [](const auto& info) { return std::string(kind_name(info.param)); });

// ext2 needs indirect blocks beyond the data, which the free count cannot
// show: a file exactly the size of the free space passes the exact size test
// and then really fills the volume. Freeing space and answering R completes
// it, each byte once.
TEST(RealVolumeExt2, FullVolumeWriteErrorThenRetry) {
  if (geteuid() != 0) GTEST_SKIP() << "real volumes need root (mount); not root here";
  rig r;
  std::string why = r.start();
  if (why.empty()) why = r.insert(kind::ext2);
  if (!why.empty()) GTEST_SKIP() << "ext2 volume unavailable: " << why;

  write_file(r.drive + "/filler.bin", make_bytes(200000, 5));
  uint64_t room = free_bytes(r.drive);
  ASSERT_GT(room, 1000000u);
  std::string whole = r.source("whole.dat", room, 6);

  running run;
  session& s = run.s;
  session_start(&s, r.options({whole, "A:"}));
  ASSERT_TRUE(session_expect(&s, "Error writing to file.\n<A>bort <R>etry <I>gnore\n")) << s.out;
  ASSERT_EQ(unlink((r.drive + "/filler.bin").c_str()), 0);
  session_send(&s, "r");
  EXPECT_EQ(session_finish(&s, 30), 0) << s.out;
  std::string copied = read_file(r.drive + "/whole.dat");
  EXPECT_EQ(copied.size(), room);
  EXPECT_TRUE(copied == read_file(whole)) << "the copy differs from its source";
  // One failed write, answered once.
  EXPECT_EQ(s.out.find("Error writing to file.", s.out.find("Error writing to file.") + 1),
            std::string::npos) << s.out;
}

}  // namespace
}  // namespace pako::test
