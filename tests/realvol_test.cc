// pako on real mounted volumes (no _SIZE): tmpfs and loop-mounted ext2,
// ext4 and FAT images, handled as a user handles them: a mount point that
// stays (like /mnt/floppy), a plain umount while pako waits, a bare mount
// point, a lazy unmount, a desktop automounter that makes a directory under
// /media and mounts the device there a moment later. Root only; skipped
// otherwise, and a kind the kernel cannot mount is skipped with the reason.
//
// Each test mounts a private tmpfs as its base, so that no mount below it
// leaks into the host's mount table; teardown detaches the base, and
// everything under it with it, also after a failure. The tests themselves
// unmount only with a plain umount, as a user does.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/harness.h"
#include "support/session.h"

namespace pako::test {
namespace {

enum class kind { tmpfs, ext2, ext4, fat };

const char* kind_name(kind k) {
  switch (k) {
    case kind::tmpfs: return "tmpfs";
    case kind::ext2: return "ext2";
    case kind::ext4: return "ext4";
    default: return "fat";
  }
}

// Runs a command line quietly; true when it succeeded.
bool sh(const std::string& command) {
  return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Output of a command line, without the final newline.
std::string sh_out(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

struct rig {
  temp_dir dir;
  std::string base = dir.at("base");
  std::string drive = base + "/disk";  // the mount point that stays
  std::string src = dir.at("src");
  bool base_mounted = false;
  int images = 0;
  std::vector<std::string> loops;  // attached by hand, detached at the end

  ~rig() {
    if (base_mounted) umount2(base.c_str(), MNT_DETACH);
    for (auto& l : loops) sh("losetup -d " + l);
  }

  // Empty when the base is up; otherwise why not.
  std::string start() {
    make_dir(base);
    make_dir(src);
    if (mount("tmpfs", base.c_str(), "tmpfs", 0, "size=64m") != 0)
      return std::string("mount tmpfs: ") + strerror(errno);
    base_mounted = true;
    if (mount(nullptr, base.c_str(), nullptr, MS_PRIVATE, nullptr) != 0)
      return std::string("make private: ") + strerror(errno);
    make_dir(drive);
    return "";
  }

  // A freshly made image of a kind, as its mkfs leaves it (ext2 and ext4
  // with their lost+found). Its path, or "" with *why set.
  std::string make_image(kind k, std::string* why, const std::string& flags = "") {
    std::string image = base + "/image-" + std::to_string(++images);
    write_file(image, "");
    // ext4 wants room for its journal.
    off_t size = k == kind::ext4 ? 8 << 20 : 1440 * 1024;
    if (truncate(image.c_str(), size) != 0) return *why = "cannot size the image", "";
    std::string mkfs = k == kind::ext2   ? "mkfs.ext2 -q -F "
                       : k == kind::ext4 ? "mkfs.ext4 -q -F "
                                         : "mkfs.vfat ";
    if (!sh(mkfs + flags + " " + image)) return *why = mkfs + "failed (tools missing?)", "";
    return image;
  }

  // Mounts a fresh volume of a kind at `point`. Empty, or why it failed.
  std::string mount_fresh(kind k, const std::string& point, const std::string& flags = "") {
    if (k == kind::tmpfs) {
      if (mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1440k") != 0)
        return std::string("mount tmpfs: ") + strerror(errno);
      return "";
    }
    std::string why;
    std::string image = make_image(k, &why, flags);
    if (image.empty()) return why;
    std::string type = k == kind::fat ? "vfat" : kind_name(k);
    if (!sh("mount -t " + type + " -o loop " + image + " " + point))
      return "the kernel cannot loop-mount " + type + " here";
    return "";
  }

  // A loop device over a fresh image, as a drive with a diskette in it.
  std::string attach(kind k, std::string* why) {
    std::string image = make_image(k, why);
    if (image.empty()) return "";
    std::string dev = sh_out("losetup -f --show " + image + " 2>/dev/null");
    if (dev.rfind("/dev/loop", 0) != 0) return *why = "no free loop device", "";
    loops.push_back(dev);
    return dev;
  }

  run_options options(std::vector<std::string> args, const std::string& drive_value = "") const {
    run_options o;
    o.args = std::move(args);
    o.env = {{"PAKO_DRIVE_A", drive_value.empty() ? drive : drive_value}};
    o.timeout_seconds = 60;
    return o;
  }

  std::string source(const std::string& name, size_t size, uint32_t seed) const {
    std::string path = src + "/" + name;
    write_file(path, make_bytes(size, seed));
    return path;
  }
};


uint64_t free_bytes(const std::string& dir) {
  struct statvfs st;
  if (statvfs(dir.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

bool is_mounted(const std::string& dir) {
  struct stat a, b;
  return stat(dir.c_str(), &a) == 0 && stat((dir + "/..").c_str(), &b) == 0 &&
         a.st_dev != b.st_dev;
}

class RealVolume : public ::testing::TestWithParam<kind> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "real volumes need root (mount); not root here";
    std::string why = r.start();
    if (why.empty()) why = r.mount_fresh(GetParam(), r.drive);
    if (!why.empty()) GTEST_SKIP() << kind_name(GetParam()) << " volume unavailable: " << why;
  }
  rig r;
};

// A volume as its mkfs made it is blank (its own metadata and lost+found do
// not count): /H takes it. Once a file is on it, /H refuses it before
// anything is copied; so it does when the file lies in a lost+found below
// the root, which is a directory like any other.
TEST_P(RealVolume, FreshlyMadeIsBlank) {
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

  ASSERT_EQ(unlink((r.drive + "/first.dat").c_str()), 0);
  make_dir(r.drive + "/old");
  make_dir(r.drive + "/old/lost+found");
  write_file(r.drive + "/old/lost+found/kept.dat", make_bytes(5000, 3));
  run_result c = run_program(r.options({"/H", "1", second, "A:"}));
  EXPECT_EQ(c.status, 2) << c.out;
  EXPECT_FALSE(file_exists(r.drive + "/second.dat"));
}

// /H fills the first volume as far as its plan says, and the plan holds:
// many small files, some past the direct blocks of ext2 (an indirect block
// each), every one with a directory entry, and all of them far more than
// one volume takes. Copying stops at the change prompt, never at a write
// error, and what is on the volume is whole.
TEST_P(RealVolume, PlanOfManySmallFilesHolds) {
  std::vector<std::string> args = {"/P", "/H", "1"};
  std::map<std::string, std::string> sources;
  // About twice what the volume holds, whatever its size.
  const size_t scale = std::max<uint64_t>(1, free_bytes(r.drive) / (1300 * 1024));
  for (uint32_t i = 0; i < 300; i++) {
    std::string name = "file-with-a-longer-name-" + std::to_string(i) + ".dat";
    size_t size = (700 + (i * 7919) % 19000) * scale;
    sources[name] = r.source(name, size, i + 1);
    args.push_back(sources[name]);
  }
  args.push_back("A:");
  running run;
  session_start(&run.s, r.options(args));
  ASSERT_TRUE(session_expect(&run.s, "Insert new diskette in drive A:\n")) << run.s.out;
  EXPECT_EQ(run.s.out.find("Error writing"), std::string::npos) << run.s.out;
  std::vector<std::string> held = list_dir(r.drive);
  size_t files = 0;
  for (const std::string& name : held) {
    if (name == "lost+found") continue;
    ASSERT_EQ(sources.count(name), 1u) << name;
    EXPECT_EQ(read_file(r.drive + "/" + name), read_file(sources[name])) << name;
    files++;
  }
  EXPECT_GT(files, 50u);
  // Most of the volume is used: the model keeps back little.
  EXPECT_LT(free_bytes(r.drive), scale * 128 * 1024) << free_bytes(r.drive);
}

// /W empties the volume but leaves lost+found at its root alone.
TEST_P(RealVolume, WipeKeepsLostAndFound) {
  bool had = file_exists(r.drive + "/lost+found");
  EXPECT_EQ(had, GetParam() == kind::ext2 || GetParam() == kind::ext4);
  make_dir(r.drive + "/old");
  make_dir(r.drive + "/old/lost+found");  // only the root's is the file system's
  write_file(r.drive + "/old/junk", make_bytes(30000, 3));
  write_file(r.drive + "/junk", make_bytes(20000, 4));
  std::string f = r.source("f.dat", 4000, 5);
  run_result a = run_program(r.options({"/W", f, "A:"}));
  EXPECT_EQ(a.status, 0) << a.out;
  std::vector<std::string> want = {"f.dat"};
  if (had) want.push_back("lost+found");  // sorted: "f" < "l"
  EXPECT_EQ(list_dir(r.drive), want);
}

// Default mode, /M, two files that need a volume each. While pako waits for
// the first volume to go, a plain umount works; the bare mount point that
// is left is an empty drive (for a second nothing is written into it and
// no source goes); a fresh volume mounted there takes the second file.
TEST_P(RealVolume, PlainUmountWhileWaitingThenBareMountPoint) {
  // Each takes more than half the volume.
  uint64_t room = free_bytes(r.drive);
  std::string big = r.source("big.dat", room * 56 / 100, 6);
  std::string other = r.source("other.dat", room * 52 / 100, 7);
  std::string other_bytes = read_file(other);
  running run;
  session& s = run.s;
  session_start(&s, r.options({"/M", big, other, "A:"}));
  ASSERT_TRUE(session_expect(&s, "Remove diskette in drive A\n")) << s.out;
  EXPECT_EQ(read_file(r.drive + "/big.dat").size(), room * 56 / 100);
  EXPECT_FALSE(file_exists(big)) << "moved";
  ASSERT_EQ(umount2(r.drive.c_str(), 0), 0) << "plain umount while pako waits: " << strerror(errno);
  ASSERT_TRUE(session_expect(&s, "Insert new diskette in drive A\n")) << s.out;
  EXPECT_FALSE(session_expect(&s, "other.dat", 1.0)) << s.out;
  EXPECT_EQ(list_dir(r.drive), std::vector<std::string>{}) << "written onto the bare mount point";
  EXPECT_TRUE(file_exists(other)) << "a source went without a copy";
  ASSERT_EQ(r.mount_fresh(GetParam(), r.drive), "");
  EXPECT_EQ(session_finish(&s), 0) << s.out;
  EXPECT_EQ(read_file(r.drive + "/other.dat"), other_bytes);
  EXPECT_FALSE(file_exists(other));
}

INSTANTIATE_TEST_SUITE_P(Kinds, RealVolume,
                         ::testing::Values(kind::tmpfs, kind::ext2, kind::ext4, kind::fat),
                         [](const auto& info) { return std::string(kind_name(info.param)); });

class RealDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "real volumes need root (mount); not root here";
    std::string why = r.start();
    if (!why.empty()) GTEST_SKIP() << "no base for volumes: " << why;
  }
  rig r;
};

// Another volume in the place of the one pako filled is a change, whether
// the old one went first (a lazy unmount, then a mount at once) or never
// went at all (a mount over it).
TEST_F(RealDrive, AnotherVolumeInItsPlaceIsAChange) {
  for (bool lazy : {true, false}) {
    SCOPED_TRACE(lazy ? "lazy unmount and remount" : "mounted over");
    ASSERT_EQ(r.mount_fresh(kind::tmpfs, r.drive), "");
    std::string big = r.source("big.dat", 1000000, 8);
    std::string other = r.source("other.dat", 900000, 9);
    running run;
    session& s = run.s;
    session_start(&s, r.options({big, other, "A:"}));
    ASSERT_TRUE(session_expect(&s, "Remove diskette in drive A\n")) << s.out;
    if (lazy) {
      ASSERT_EQ(umount2(r.drive.c_str(), MNT_DETACH), 0);
    }
    ASSERT_EQ(r.mount_fresh(kind::tmpfs, r.drive), "");
    EXPECT_EQ(session_finish(&s), 0) << s.out;
    EXPECT_EQ(list_dir(r.drive), std::vector<std::string>{"other.dat"});
    while (is_mounted(r.drive)) ASSERT_EQ(umount2(r.drive.c_str(), 0), 0);
  }
}

// PAKO_DRIVE_A names the device; the desktop mounts it under a directory it
// makes for the purpose. pako finds the volume wherever it is mounted; when
// it is unmounted and the directory removed, the drive is empty; a new
// directory made a moment before the next mount is no volume.
TEST_F(RealDrive, BlockDeviceWithAnAutomounter) {
  std::string why;
  std::string dev = r.attach(kind::ext2, &why);
  if (dev.empty()) GTEST_SKIP() << why;
  std::string media = r.base + "/media";
  make_dir(media);
  // Labels may hold what the mount table escapes (a blank, a backslash).
  std::string first = media + "/DISK 1\\A", second = media + "/DISK2";
  make_dir(first);
  ASSERT_TRUE(sh("mount " + dev + " '" + first + "'"));
  std::string big = r.source("big.dat", 1000000, 10);
  std::string other = r.source("other.dat", 900000, 11);
  running run;
  session& s = run.s;
  session_start(&s, r.options({"/M", big, other, "A:"}, dev));
  ASSERT_TRUE(session_expect(&s, "Remove diskette in drive A\n")) << s.out;
  EXPECT_EQ(read_file(first + "/big.dat").size(), 1000000u);
  ASSERT_EQ(umount2(first.c_str(), 0), 0) << strerror(errno);
  ASSERT_EQ(rmdir(first.c_str()), 0);
  ASSERT_TRUE(session_expect(&s, "Insert new diskette in drive A\n")) << s.out;
  // A fresh diskette in the drive, and the automounter's directory for it.
  ASSERT_TRUE(sh("mkfs.ext2 -q -F " + dev));
  make_dir(second);
  EXPECT_FALSE(session_expect(&s, "other.dat", 0.5)) << s.out;
  EXPECT_EQ(list_dir(second), std::vector<std::string>{});
  EXPECT_TRUE(file_exists(other));
  ASSERT_TRUE(sh("mount " + dev + " " + second));
  EXPECT_EQ(session_finish(&s), 0) << s.out;
  EXPECT_EQ(read_file(second + "/other.dat").size(), 900000u);
  EXPECT_FALSE(file_exists(other));
  EXPECT_EQ(umount2(second.c_str(), 0), 0);
}

// A device that is not mounted anywhere is an empty drive.
TEST_F(RealDrive, UnmountedDeviceIsAnEmptyDrive) {
  std::string why;
  std::string dev = r.attach(kind::ext2, &why);
  if (dev.empty()) GTEST_SKIP() << why;
  std::string f = r.source("f.dat", 1000, 12);
  // Not mounted at all; then only a directory of it bind-mounted elsewhere,
  // which is not the volume.
  const std::string whole = r.base + "/whole", part = r.base + "/part";
  for (bool bound : {false, true}) {
    if (bound) {
      make_dir(whole);
      make_dir(part);
      ASSERT_TRUE(sh("mount " + dev + " " + whole));
      make_dir(whole + "/sub");
      ASSERT_TRUE(sh("mount --bind " + whole + "/sub " + part));
      ASSERT_EQ(umount2(whole.c_str(), 0), 0);
    }
    run_options o = r.options({"/P", f, "A:"}, dev);
    o.input = "";  // the prompt for a diskette meets the end of input
    run_result res = run_program(o);
    EXPECT_EQ(res.status, 2) << res.out;
    EXPECT_NE(res.out.find("Insert new diskette in drive A:\n"), std::string::npos) << res.out;
    EXPECT_TRUE(file_exists(f));
    if (bound) {
      EXPECT_EQ(list_dir(part), std::vector<std::string>{});
      EXPECT_EQ(umount2(part.c_str(), 0), 0);
    }
  }
}

// ext2 needs indirect blocks beyond the data, which the free count cannot
// show: a file exactly the size of the free space passes the exact size test
// and then really fills the volume. Freeing space and answering R completes
// it, each byte once.
TEST_F(RealDrive, FullVolumeWriteErrorThenRetry) {
  // Nothing reserved: root's writes stop where the free count says.
  std::string why = r.mount_fresh(kind::ext2, r.drive, "-m 0");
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
  EXPECT_EQ(session_finish(&s), 0) << s.out;
  std::string copied = read_file(r.drive + "/whole.dat");
  EXPECT_EQ(copied.size(), room);
  EXPECT_TRUE(copied == read_file(whole)) << "the copy differs from its source";
  // One failed write, answered once.
  EXPECT_EQ(s.out.find("Error writing to file.", s.out.find("Error writing to file.") + 1),
            std::string::npos) << s.out;
}

// /W /M in automatic mode: the volume just written, unmounted and mounted
// again (another mount of the same file system), is not wiped; PAKO says
// so and waits for it to go, then takes a fresh one.
TEST_F(RealDrive, AVolumeMountedAgainIsNotWipedAgain) {
  std::string why;
  std::string first = r.make_image(kind::ext2, &why);
  if (first.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(sh("mount -t ext2 -o loop " + first + " " + r.drive));
  std::string one = r.source("one.dat", 1000000, 11);
  std::string two = r.source("two.dat", 900000, 12);
  running run;
  session& s = run.s;
  session_start(&s, r.options({"/W", "/M", one, two, "A:"}));
  ASSERT_TRUE(session_expect(&s, "Remove diskette in drive A\n")) << s.out;
  ASSERT_EQ(umount2(r.drive.c_str(), 0), 0);
  ASSERT_TRUE(session_expect(&s, "Insert new diskette in drive A\n")) << s.out;
  ASSERT_TRUE(sh("mount -t ext2 -o loop " + first + " " + r.drive));
  ASSERT_TRUE(session_expect(&s, "The diskette in drive A: was already written in this run.\n"
                                 "Remove diskette in drive A\n"))
      << s.out;
  EXPECT_FALSE(session_expect(&s, "Insert", 0.3)) << "it waits: " << s.out;
  ASSERT_EQ(umount2(r.drive.c_str(), 0), 0);
  ASSERT_TRUE(session_expect(&s, "Insert new diskette in drive A\n")) << s.out;
  ASSERT_EQ(r.mount_fresh(kind::ext2, r.drive), "");
  EXPECT_EQ(session_finish(&s), 0) << s.out;
  EXPECT_EQ(read_file(r.drive + "/two.dat"), make_bytes(900000, 12));
  ASSERT_EQ(umount2(r.drive.c_str(), 0), 0);
  ASSERT_TRUE(sh("mount -t ext2 -o loop " + first + " " + r.drive));
  EXPECT_EQ(read_file(r.drive + "/one.dat"), make_bytes(1000000, 11));
  ASSERT_EQ(umount2(r.drive.c_str(), 0), 0);
}

}  // namespace
}  // namespace pako::test
