// Folder volumes and drive variables as users set them up: deep trees on the
// volume and among the sources, a read error while the volume is measured,
// a symbolic link put in place of the drive's directory, bad values.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/harness.h"
#include "support/session.h"

namespace pako::test {
namespace {

constexpr int DEEP = 1100;

// Makes a chain of DEEP directories named `name` below dir, one descriptor
// at a time, and writes `bytes` into a file `leaf` at its bottom. Returns
// the path of that file relative to dir.
std::string deep_chain(const std::string& dir, const std::string& name,
                       const std::string& leaf, const std::string& bytes) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  std::string rel;
  for (int i = 0; i < DEEP && fd >= 0; i++) {
    mkdirat(fd, name.c_str(), 0755);
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
    rel += name + "/";
  }
  if (fd < 0) return "";
  int f = openat(fd, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  bool ok = f >= 0 && write(f, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  if (f >= 0) close(f);
  close(fd);
  return ok ? rel + leaf : "";
}

// Fewer descriptors than levels: a walk that held one per level would fail.
struct descriptor_limit {
  rlimit saved;
  descriptor_limit() {
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = 256;
    setrlimit(RLIMIT_NOFILE, &low);
  }
  ~descriptor_limit() { setrlimit(RLIMIT_NOFILE, &saved); }
};

// A folder volume holding a tree 1,100 levels deep is measured (every level
// one unit), and a source at the bottom of an equally deep tree is copied.
TEST(DeepTrees, VolumeAndSourceFarDeeperThanTheDescriptors) {
  temp_dir dir;
  std::string vol = dir.at("vol"), src = dir.at("src");
  make_dir(vol);
  make_dir(src);
  ASSERT_NE(deep_chain(vol, "d", "leaf", "x"), "");
  std::string bytes = make_bytes(700000, 11);
  std::string rel = deep_chain(src, "s", "deep.dat", bytes);
  ASSERT_NE(rel, "");
  // 1440K is 2880 units; the tree takes 1,101 of them, so 1,779 are free.
  std::string big = dir.at("big.dat");
  write_file(big, make_bytes(1779 * 512 + 1, 12));
  descriptor_limit limit;
  run_options o;
  o.args = {"src/" + rel, "big.dat", "A:"};
  o.cwd = dir.path;
  o.env = {{"PAKO_DRIVE_A", vol}, {"PAKO_DRIVE_A_SIZE", "1440K"}, {"PAKOCMD", "/P"}};
  o.input = "";  // the prompt for a second volume meets the end of input
  run_result r = run_program(o);
  EXPECT_EQ(r.status, 2) << r.out;
  // The larger file does not fit beside the tree: the smaller one goes first.
  EXPECT_EQ(read_file(vol + "/deep.dat"), bytes);
  EXPECT_FALSE(file_exists(vol + "/big.dat"));
  EXPECT_NE(r.out.find("Insert new diskette in drive A:\n"), std::string::npos) << r.out;
}



// CPU time a process has used, in clock ticks (user + system).
long cpu_ticks(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  unsigned long utime = 0, stime = 0;
  // After the name: state, then fields 4..13, then utime and stime.
  if (sscanf(stat.c_str() + paren + 2,
             "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
    return -1;
  return static_cast<long>(utime + stime);
}

// What the process holds open, as paths.
std::vector<std::string> open_files(pid_t pid) {
  std::vector<std::string> paths;
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (auto& n : list_dir(fds)) {
    char buf[4096];
    ssize_t len = readlink((fds + "/" + n).c_str(), buf, sizeof buf);
    if (len > 0) paths.emplace_back(buf, len);
  }
  return paths;
}

// Two files that need a folder volume each, in automatic mode.
struct two_volumes {
  temp_dir dir;
  std::string vol = dir.at("vol");
  std::string big = dir.at("big.dat"), other = dir.at("other.dat");
  two_volumes() {
    make_dir(vol);
    write_file(big, make_bytes(8000, 21));
    write_file(other, make_bytes(7000, 22));
  }
  run_options options() const {
    run_options o;
    o.args = {"/M", big, other, "A:"};
    o.env = {{"PAKO_DRIVE_A", vol}, {"PAKO_DRIVE_A_SIZE", "10K"}};
    return o;
  }
};

// While pako waits for the volume to go it holds nothing on it and sleeps:
// over a second it uses a small part of a core (the bound is generous; an
// idle wait uses next to nothing, a polling loop a whole core).
TEST(Waiting, HoldsNothingAndIdles) {
  two_volumes t;
  running run;
  session& s = run.s;
  session_start(&s, t.options());
  ASSERT_TRUE(session_expect(&s, "Remove diskette in drive A\n")) << s.out;
  long before = cpu_ticks(s.pid);
  double start = now_seconds();
  for (int i = 0; i < 10; i++) {
    usleep(100000);
    for (auto& path : open_files(s.pid))
      ASSERT_NE(path.rfind(t.vol, 0), 0u) << "holds " << path << " open while waiting";
  }
  long used = cpu_ticks(s.pid) - before;
  double took = now_seconds() - start;
  ASSERT_GE(before, 0);
  EXPECT_LT(used, static_cast<long>(0.2 * took * sysconf(_SC_CLK_TCK)))
      << used << " ticks in " << took << " s";
  ASSERT_EQ(rename(t.vol.c_str(), (t.vol + ".1").c_str()), 0);
  ASSERT_TRUE(session_expect(&s, "Insert new diskette in drive A\n")) << s.out;
  make_dir(t.vol);
  EXPECT_EQ(session_finish(&s), 0) << s.out;
  EXPECT_EQ(list_dir(t.vol), std::vector<std::string>{"other.dat"});
}

// A symbolic link put in the place of the drive's directory is no volume,
// even when it leads to a directory: nothing is written where it leads,
// and no source goes. A real directory there again is the next volume.
TEST(Waiting, SymlinkInPlaceOfTheDriveIsNoVolume) {
  two_volumes t;
  std::string decoy = t.dir.at("decoy");
  make_dir(decoy);
  write_file(decoy + "/precious", "keep");
  running run;
  session& s = run.s;
  session_start(&s, t.options());
  ASSERT_TRUE(session_expect(&s, "Remove diskette in drive A\n")) << s.out;
  ASSERT_EQ(rename(t.vol.c_str(), (t.vol + ".1").c_str()), 0);
  ASSERT_EQ(symlink(decoy.c_str(), t.vol.c_str()), 0);
  ASSERT_TRUE(session_expect(&s, "Insert new diskette in drive A\n")) << s.out;
  EXPECT_FALSE(session_expect(&s, "other.dat", 0.5)) << s.out;
  EXPECT_EQ(list_dir(decoy), std::vector<std::string>{"precious"});
  EXPECT_TRUE(file_exists(t.other));
  ASSERT_EQ(unlink(t.vol.c_str()), 0);
  make_dir(t.vol);
  EXPECT_EQ(session_finish(&s), 0) << s.out;
  EXPECT_EQ(list_dir(t.vol), std::vector<std::string>{"other.dat"});
  EXPECT_EQ(list_dir(decoy), std::vector<std::string>{"precious"});
  EXPECT_FALSE(file_exists(t.other));
}

// Starts the run, which stops at its fault rule; then takes the volume out
// of the drive (moved to `out`), puts an empty one in, and lets it go on.
bool swap_at_stop(running* r, const run_options& o, const std::string& vol,
                  const std::string& out) {
  session_start(&r->s, o);
  if (!session_stopped(&r->s) || rename(vol.c_str(), out.c_str()) != 0) return false;
  make_dir(vol);
  kill(r->s.pid, SIGCONT);
  return true;
}

// The volume swapped for another between two files, with no prompt (the
// folder renamed away, or the directory above it, and a new one made in
// its place, or a spare folder renamed into its place: renames alone):
// what was copied to the volume taken out, up to the file whose copy had
// begun, takes its names there; the next file goes onto the volume now in
// the drive.
TEST(Waiting, AVolumeSwappedBetweenFilesGetsTheNextFile) {
  const struct {
    const char* moved;  // renamed to "out"
    const char* left;   // where the volume taken out is then
    bool spare;         // "spare" renamed into its place, rather than one made there
  } cases[] = {{"shelf/box/vol", "out", false},
               {"shelf", "out/box/vol", false},
               {"shelf/box/vol", "out", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.moved) + (c.spare ? ", spare renamed in" : ""));
    temp_dir dir;
    std::string vol = dir.at("shelf/box/vol");
    for (const char* d : {"shelf", "shelf/box", "shelf/box/vol"}) make_dir(dir.at(d));
    make_dir(dir.at("spare"));
    write_file(dir.at("a"), make_bytes(3000, 1));  // largest: first
    write_file(dir.at("b"), make_bytes(2000, 2));
    write_file(dir.at("c"), make_bytes(1000, 3));
    run_options o = pako_run({"a", "b", "c", "A:"}, vol, "1440K");
    o.cwd = dir.path;
    // Stopped as b's copy begins (its second open: the first is at start-up),
    // a's copy written and waiting for the volume's commit.
    with_faults(&o, "openat:b@2=STOP");
    running r;
    session_start(&r.s, o);
    ASSERT_TRUE(session_stopped(&r.s)) << r.s.out;
    ASSERT_EQ(rename(dir.at(c.moved).c_str(), dir.at("out").c_str()), 0);
    if (c.spare) {
      ASSERT_EQ(rename(dir.at("spare").c_str(), vol.c_str()), 0);
    }
    for (const char* d : {"shelf", "shelf/box", "shelf/box/vol"})
      if (!file_exists(dir.at(d))) make_dir(dir.at(d));
    kill(r.s.pid, SIGCONT);
    EXPECT_EQ(session_finish(&r.s), 0) << r.s.out;
    std::string out = dir.at(c.left);
    EXPECT_EQ(list_dir(out), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(read_file(out + "/a") == make_bytes(3000, 1));
    EXPECT_EQ(list_dir(vol), std::vector<std::string>{"c"});
    EXPECT_TRUE(read_file(vol + "/c") == make_bytes(1000, 3));
  }
}

// The volume swapped for another in the middle of a long copy: the rest of
// the file does not go into the volume taken out; the writes fail, and the
// user is asked.
TEST(Waiting, AVolumeSwappedDuringACopyGetsNoMoreOfIt) {
  temp_dir dir;
  std::string vol = dir.at("vol");
  make_dir(vol);
  write_file(dir.at("big"), make_bytes(10000000, 1));
  run_options o = pako_run({dir.at("big"), "A:"}, vol, "20M");
  o.env.push_back({"PAKO_MAX_FILE_SIZE", "20M"});
  with_faults(&o, "start_writeback@1=STOP");  // its first 8 MiB written
  o.input = "a";
  running r;
  ASSERT_TRUE(swap_at_stop(&r, o, vol, dir.at("out"))) << r.s.out;
  EXPECT_EQ(session_finish(&r.s), 2) << r.s.out;
  EXPECT_NE(r.s.out.find("Error writing to file.\n"), std::string::npos) << r.s.out;
  EXPECT_EQ(list_dir(dir.at("out")), std::vector<std::string>{});
  EXPECT_EQ(list_dir(vol), std::vector<std::string>{});
}

// A file or directory on the volume deleted while the volume is measured
// (after the listing, before the walk looks at it) is simply gone.
TEST(Waiting, AnEntryDeletedWhileTheVolumeIsMeasuredIsGone) {
  const struct {
    const char* name;
    bool dir;
    const char* stop;  // the walk's look at it
  } cases[] = {
      {"gone.txt", false, "fstatat:gone.txt@1=STOP"},
      {"gone", true, "openat:gone@1=STOP"},
  };
  for (const auto& c : cases) {
    temp_dir dir;
    std::string vol = dir.at("vol"), gone = vol + "/" + c.name;
    make_dir(vol);
    if (c.dir) make_dir(gone);
    else write_file(gone, "deleted by hand");
    write_file(dir.at("a"), make_bytes(3000, 1));
    run_options o = pako_run({dir.at("a"), "A:"}, vol, "1440K");
    with_faults(&o, c.stop);
    running r;
    session_start(&r.s, o);
    ASSERT_TRUE(session_stopped(&r.s)) << c.name << r.s.out;
    remove_tree(gone);
    kill(r.s.pid, SIGCONT);
    EXPECT_EQ(session_finish(&r.s), 0) << c.name << r.s.out;
    EXPECT_EQ(list_dir(vol), std::vector<std::string>{"a"}) << c.name;
  }
}

// Without _SIZE the variable must name a mount point or a block device: a
// missing path or a plain file ends the run at start-up, naming it, before
// anything is copied or moved. With _SIZE a missing folder is only an
// empty drive, and so is a directory without _SIZE that nothing is mounted
// on: nothing is written into it.
TEST(DriveValue, NeitherDirectoryNorDeviceEndsTheRunAtStartUp) {
  temp_dir dir;
  std::string src = dir.at("src.dat");
  write_file(src, "data");
  std::string plain = dir.at("plain");
  write_file(plain, "not a drive");
  for (const std::string& value : {dir.at("missing"), plain}) {
    run_options o;
    o.args = {"/M", src, "A:"};
    o.env = {{"PAKO_DRIVE_A", value}};
    run_result r = run_program(o);
    EXPECT_EQ(r.status, 2) << value << r.out;
    const std::string why = value == plain ? ", which is neither a directory (a mount point) "
                                             "nor a block device"
                                           : ", which does not exist";
    EXPECT_NE(r.out.find("PAKO_DRIVE_A is " + value + why), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("src.dat ("), std::string::npos) << r.out;
    EXPECT_EQ(read_file(src), "data");
  }
  const std::string bare = dir.at("bare");
  make_dir(bare);
  for (bool folder : {true, false}) {
    run_options o;
    o.args = {"/P", src, "A:"};
    o.env = {{"PAKO_DRIVE_A", folder ? dir.at("missing") : bare}};
    if (folder) o.env.push_back({"PAKO_DRIVE_A_SIZE", "1440K"});
    run_result r = run_program(o);
    EXPECT_NE(r.out.find("Insert new diskette in drive A:\n"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(src), "data");
    EXPECT_EQ(list_dir(bare), std::vector<std::string>{});
  }
}

// A folder volume that cannot be read below its root is an error with its
// place, not an empty drive to wait at for ever.
TEST(DriveValue, UnreadableTreeIsAnError) {
  temp_dir dir;
  std::string vol = dir.at("vol");
  make_dir(vol);
  make_dir(vol + "/sub");
  std::string src = dir.at("src.dat");
  write_file(src, "data");
  run_options o;
  o.program = "pako_faulty";
  o.args = {src, "A:"};
  o.env = {{"PAKO_DRIVE_A", vol}, {"PAKO_DRIVE_A_SIZE", "1440K"},
           // 1: the sweep for left-over temporaries; 2: the root; 3: sub.
           {"PAKO_FAULTS", "openat:sub@1=EACCES"}};
  run_result r = run_program(o);
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.out.find("Cannot read the diskette in drive A: at sub: Permission denied"),
            std::string::npos)
      << r.out << r.err;
}

}  // namespace
}  // namespace pako::test
