// /W as a user sees it: what is left on the volumes, what the console shows,
// and that nothing outside the target volume is touched.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/harness.h"
#include "support/session.h"

namespace pako::test {
namespace {

const char kHead[] = "PAKO V3: packs files onto the fewest diskettes\n";
const char kWipeA[] = "Deleting all files on A:\n";

// A work folder that is the program's cwd (with a file of its own that must
// survive every run) and a 1440K folder volume as drive A.
struct wipe_fixture {
  temp_dir dir;
  std::string vol = dir.at("vol");
  std::string work = dir.at("work");
  wipe_fixture() {
    make_dir(vol);
    make_dir(work);
    write_file(work + "/keep.txt", "host file");
  }
  run_options options(std::vector<std::string> args) const {
    run_options o;
    o.args = std::move(args);
    o.env = {{"PAKO_DRIVE_A", vol}, {"PAKO_DRIVE_A_SIZE", "1440K"}};
    o.cwd = work;
    o.timeout_seconds = 60;
    return o;
  }
  run_result pako(std::vector<std::string> args) const {
    return run_program(options(std::move(args)));
  }
  void expect_host_untouched() const {
    EXPECT_EQ(read_file(work + "/keep.txt"), "host file");
  }
};

// The closing account of a run that copied nothing.
const char kNothing[] = "Nothing copied.\n";

std::string zero_files() {
  return std::string(kHead) + "0 bytes in 0 files.\n";
}

TEST(Wipe, EmptiesTheVolumeAndKeepsItsRoot) {
  wipe_fixture f;
  // The example of a root with a subdirectory between two files, plus
  // nesting and read-only files at several levels.
  write_file(f.vol + "/A.TXT", "a");
  make_dir(f.vol + "/SUB");
  write_file(f.vol + "/SUB/X.TXT", "x");
  write_file(f.vol + "/SUB/Y.TXT", "y");
  write_file(f.vol + "/B.TXT", "b");
  make_dir(f.vol + "/D1");
  make_dir(f.vol + "/D1/D2");
  make_dir(f.vol + "/D1/D2/D3");
  make_dir(f.vol + "/D1/EMPTY");
  write_file(f.vol + "/D1/D2/D3/deep.bin", make_bytes(3000, 1));
  write_file(f.vol + "/D1/D2/ro.txt", "read only");
  chmod((f.vol + "/D1/D2/ro.txt").c_str(), 0444);
  write_file(f.vol + "/RO.TXT", "read only");
  chmod((f.vol + "/RO.TXT").c_str(), 0444);
  // A folder volume's lost+found is a directory like any other: only the
  // root of a mounted file system has one of its own.
  make_dir(f.vol + "/lost+found");
  write_file(f.vol + "/lost+found/#12", "recovered");

  run_result r = f.pako({"/W", "A:"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, zero_files() + kWipeA + kNothing);
  EXPECT_TRUE(file_exists(f.vol));
  EXPECT_EQ(list_dir(f.vol), std::vector<std::string>{});
  f.expect_host_untouched();
}

TEST(Wipe, EmptyVolumeOnlyPrintsTheMessage) {
  wipe_fixture f;
  // PAKOCMD is a source of /W as good as the command line.
  run_options o = f.options({"a:"});
  o.env.push_back({"PAKOCMD", "W"});
  run_result r = run_program(o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, zero_files() + kWipeA + kNothing);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(file_exists(f.vol));
  EXPECT_EQ(list_dir(f.vol), std::vector<std::string>{});
  f.expect_host_untouched();
}

TEST(Wipe, MoreEntriesThanOneListHolds) {
  wipe_fixture f;
  make_dir(f.vol + "/BIG");
  for (int i = 0; i < 1203; i++)
    write_file(f.vol + "/F" + std::to_string(i), "");
  for (int i = 0; i < 998; i++)  // with "." and "..": exactly two lists
    write_file(f.vol + "/BIG/G" + std::to_string(i), "");
  run_result r = f.pako({"/W", "A:"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, zero_files() + kWipeA + kNothing);
  EXPECT_EQ(list_dir(f.vol), std::vector<std::string>{});
}

// On this system a dot name is an ordinary file, and so is a name holding
// ":" or "\\": /W empties the whole volume, at every level, and never takes
// such a name for another one ("B:KEEP" is no file of drive B).
TEST(Wipe, DotNamesAndOddNamesGoToo) {
  wipe_fixture f;
  std::string vol_b = f.dir.at("volb");
  make_dir(vol_b);
  write_file(vol_b + "/KEEP", "drive B");
  write_file(f.vol + "/.hidden", "secret");
  make_dir(f.vol + "/.config");
  write_file(f.vol + "/.config/inner.txt", "inner");
  write_file(f.vol + "/B:KEEP", "odd name");
  make_dir(f.vol + "/SUB");
  write_file(f.vol + "/SUB/.hidden", "secret");
  write_file(f.vol + "/SUB/plain.txt", "plain");
  write_file(f.vol + "/SUB/B:KEEP", "odd name");
  write_file(f.vol + "/SUB/X\\KEEP", "odd name");
  make_dir(f.vol + "/SUB/.git");
  write_file(f.vol + "/SUB/.git/HEAD", "ref");
  run_options o = f.options({"/W", "A:"});
  o.env.push_back({"PAKO_DRIVE_B", vol_b});
  o.env.push_back({"PAKO_DRIVE_B_SIZE", "1440K"});
  run_result r = run_program(o);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, zero_files() + kWipeA + kNothing);
  EXPECT_EQ(list_dir(f.vol), std::vector<std::string>{});
  EXPECT_EQ(read_file(vol_b + "/KEEP"), "drive B");
  f.expect_host_untouched();
}

TEST(Wipe, SymbolicLinksAreRemovedNeverFollowed) {
  wipe_fixture f;
  std::string outside = f.dir.at("outside");
  make_dir(outside);
  make_dir(outside + "/deeper");
  write_file(outside + "/one.txt", "1");
  write_file(outside + "/deeper/two.txt", "2");
  write_file(f.dir.at("lone.txt"), "lone");
  ASSERT_EQ(symlink(outside.c_str(), (f.vol + "/dirlink").c_str()), 0);
  ASSERT_EQ(symlink(f.dir.at("lone.txt").c_str(), (f.vol + "/filelink").c_str()), 0);
  make_dir(f.vol + "/SUB");
  ASSERT_EQ(symlink("../../outside", (f.vol + "/SUB/up").c_str()), 0);
  ASSERT_EQ(symlink("/nowhere/at/all", (f.vol + "/dangling").c_str()), 0);

  run_result r = f.pako({"/W", "A:"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, zero_files() + kWipeA + kNothing);
  EXPECT_EQ(list_dir(f.vol), std::vector<std::string>{});
  EXPECT_EQ(list_dir(outside), (std::vector<std::string>{"deeper", "one.txt"}));
  EXPECT_EQ(read_file(outside + "/one.txt"), "1");
  EXPECT_EQ(read_file(outside + "/deeper/two.txt"), "2");
  EXPECT_EQ(read_file(f.dir.at("lone.txt")), "lone");
}

// What the run still needs on the target ends the run before anything is
// deleted: the open log (unlinked under the stream, the rest of the log
// would go nowhere), a source still to be copied, the current directory.
TEST(Wipe, WhatTheRunNeedsOnTheTargetEndsTheRunFirst) {
  struct needed_case {
    std::vector<std::string> args;  // before "A:"
    std::string cwd;                // below the volume; empty: the work folder
    std::string message;
  };
  const std::vector<needed_case> cases = {
      {{"/L", "A:PAKO.LOG"}, "", "A: is not wiped: it holds the open log A:\\PAKO.LOG"},
      {{"/L", "A:\\LOGS\\PAKO.LOG"}, "", "A: is not wiped: it holds the open log A:\\LOGS\\PAKO.LOG"},
      {{"A:\\LOGS\\SRC.DAT"}, "", "A: is not wiped: it holds A:\\LOGS\\SRC.DAT, still to be copied"},
      {{}, "/LOGS", "A: is not wiped: it holds the current directory A:\\LOGS"},
      // The look sees what the wipe would delete: dot names too.
      {{"A:\\.KEEP\\SRC.DAT"}, "", "A: is not wiped: it holds A:\\.KEEP\\SRC.DAT, still to be copied"},
  };
  for (const needed_case& c : cases) {
    wipe_fixture f;
    make_dir(f.vol + "/LOGS");
    write_file(f.vol + "/OLD.TXT", "old");
    write_file(f.vol + "/LOGS/SRC.DAT", make_bytes(3000, 1));
    make_dir(f.vol + "/.KEEP");
    write_file(f.vol + "/.KEEP/SRC.DAT", make_bytes(3000, 1));
    std::vector<std::string> args = {"/W"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("A:");
    run_options o = f.options(args);
    if (!c.cwd.empty()) o.cwd = f.vol + c.cwd;
    run_result r = run_program(o);
    EXPECT_EQ(r.status, 2) << c.message << r.out;
    const std::string message = c.message + "; nothing was deleted";
    EXPECT_TRUE(r.out.ends_with(kWipeA + message + "\n" + kNothing)) << r.out;
    EXPECT_EQ(read_file(f.vol + "/OLD.TXT"), "old") << c.message;
    EXPECT_EQ(read_file(f.vol + "/LOGS/SRC.DAT"), make_bytes(3000, 1)) << c.message;
    if (c.args.size() == 2) {
      std::string on_disk = f.vol + (c.args[1][2] == '\\' ? "/LOGS/PAKO.LOG" : "/PAKO.LOG");
      const std::string medium = "Diskette in drive A: the folder " + f.vol + ", 1474560 bytes\n";
      EXPECT_TRUE(read_file(on_disk).ends_with("---- \n" + medium + message + "\n" + kNothing))
          << read_file(on_disk);
    }
  }
}

// A hard link on the volume to a host file: the wipe removes the name and
// leaves the file, its bytes and its mode (read-only too) as they were.
TEST(Wipe, HardLinksLoseOnlyTheirNameOnTheVolume) {
  wipe_fixture f;
  std::string plain = f.work + "/plain.txt", ro = f.work + "/ro.txt";
  write_file(plain, "plain host file");
  write_file(ro, "read-only host file");
  chmod(ro.c_str(), 0444);
  ASSERT_EQ(link(plain.c_str(), (f.vol + "/plain.txt").c_str()), 0);
  make_dir(f.vol + "/SUB");
  ASSERT_EQ(link(ro.c_str(), (f.vol + "/SUB/ro.txt").c_str()), 0);
  run_result r = f.pako({"/W", "A:"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(list_dir(f.vol), std::vector<std::string>{});
  EXPECT_EQ(read_file(plain), "plain host file");
  EXPECT_EQ(read_file(ro), "read-only host file");
  struct stat st;
  ASSERT_EQ(stat(ro.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  EXPECT_EQ(st.st_nlink, 1u);
  chmod(ro.c_str(), 0644);
}

// Another file system mounted inside the volume, or a bind mount of a host
// directory: the wipe says so and leaves it, and the directories on the way
// to it, alone; what lies in it is not looked at, nor counted as the
// volume's: a file that needs the volume's whole space still goes on.
TEST(Wipe, MountsInsideTheVolumeAreLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  wipe_fixture f;
  std::string home = f.dir.at("home");
  make_dir(home);
  write_file(home + "/mine.txt", "in a bind-mounted home");
  write_file(home + "/big.bin", make_bytes(1000000, 1));
  write_file(f.dir.at("src.bin"), make_bytes(1000000, 2));
  make_dir(f.vol + "/SUB");
  make_dir(f.vol + "/SUB/IN");  // two levels down: both stay
  make_dir(f.vol + "/SUB/IN/HOME");
  make_dir(f.vol + "/TMP");
  write_file(f.vol + "/SUB/gone.txt", "wiped");
  write_file(f.vol + "/top.txt", "wiped");
  ASSERT_EQ(system(("mount --bind '" + home + "' '" + f.vol + "/SUB/IN/HOME'").c_str()), 0);
  bool tmpfs = system(("mount -t tmpfs -o size=64k none '" + f.vol + "/TMP'").c_str()) == 0;
  if (tmpfs) write_file(f.vol + "/TMP/t.txt", "on tmpfs");
  // Run from the bind-mounted home: a current directory that another mount
  // brings into the volume is none of the volume's, and stops nothing.
  run_options o = f.options({"/W", f.dir.at("src.bin"), "A:"});
  o.cwd = home;
  run_result r = run_program(o);
  EXPECT_EQ(system(("umount '" + f.vol + "/SUB/IN/HOME'").c_str()), 0);
  if (tmpfs) {
    EXPECT_EQ(read_file(f.vol + "/TMP/t.txt"), "on tmpfs");
    EXPECT_EQ(system(("umount '" + f.vol + "/TMP'").c_str()), 0);
  }
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("A:\\SUB\\IN\\HOME - another file system is mounted there; not wiped.\n"),
            std::string::npos)
      << r.out;
  if (tmpfs) {
    EXPECT_NE(r.out.find("A:\\TMP - another file system is mounted there; not wiped.\n"),
              std::string::npos)
        << r.out;
  }
  EXPECT_EQ(read_file(home + "/mine.txt"), "in a bind-mounted home");
  EXPECT_FALSE(file_exists(f.vol + "/top.txt"));
  EXPECT_FALSE(file_exists(f.vol + "/SUB/gone.txt"));
  EXPECT_TRUE(file_exists(f.vol + "/SUB/IN/HOME"));
  EXPECT_EQ(read_file(f.vol + "/src.bin"), make_bytes(1000000, 2));
}

// /P /W /M: a key pressed without changing the diskette must not wipe the
// copies made on it, whose sources are gone. The prompt says so and comes
// again; a fresh diskette then goes on.
TEST(Wipe, ADiskettePutBackIsNotWipedAgain) {
  wipe_fixture f;
  std::string one = make_bytes(1000000, 11), two = make_bytes(900000, 12);
  write_file(f.work + "/one.bin", one);
  write_file(f.work + "/two.bin", two);
  session s;
  session_start(&s, f.options({"/P", "/W", "/M", "one.bin", "two.bin", "A:"}));
  ASSERT_TRUE(session_expect(&s, "any other key to continue\n")) << s.out;
  session_send(&s, "\n");  // no change
  ASSERT_TRUE(session_expect(&s, "The diskette in drive A: was already written in this run.\n"
                                 "Insert new diskette in drive A:\n"))
      << s.out;
  ASSERT_TRUE(session_expect(&s, "any other key to continue\n")) << s.out;
  std::string first = f.dir.at("first");
  ASSERT_EQ(rename(f.vol.c_str(), first.c_str()), 0);
  make_dir(f.vol);
  session_send(&s, "\n");
  EXPECT_EQ(session_finish(&s), 0) << s.out;
  EXPECT_EQ(read_file(first + "/one.bin"), one);
  EXPECT_EQ(read_file(f.vol + "/two.bin"), two);
  EXPECT_EQ(list_dir(f.work), std::vector<std::string>{"keep.txt"});
}

// The wipe runs before the first copy, and a relative source name still
// means what it meant: the host's current directory came back.
TEST(Wipe, StartUpWipeComesBeforeTheCopy) {
  wipe_fixture f;
  std::string bytes = make_bytes(150000, 7);
  write_file(f.work + "/src.bin", bytes);
  write_file(f.vol + "/old.txt", "old");
  make_dir(f.vol + "/OLD");
  write_file(f.vol + "/OLD/older.txt", "older");
  run_result r = f.pako({"/W", "src.bin", "A:"});
  EXPECT_EQ(r.status, 0) << r.out;
  size_t wipe_at = r.out.find(kWipeA);
  ASSERT_NE(wipe_at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.rfind(std::string(kHead) + "150000 bytes in 1 files.\n", 0), 0u)
      << r.out;
  EXPECT_LT(wipe_at, r.out.find("src.bin")) << r.out;
  EXPECT_EQ(list_dir(f.vol), std::vector<std::string>{"src.bin"});
  EXPECT_EQ(read_file(f.vol + "/src.bin"), bytes);
  EXPECT_EQ(read_file(f.work + "/src.bin"), bytes);
  f.expect_host_untouched();
}

// Each volume put in after a change is wiped before anything goes onto it.
TEST(Wipe, EveryNewVolumeIsWiped) {
  wipe_fixture f;
  std::string one = make_bytes(1000000, 11);
  std::string two = make_bytes(900000, 12);
  write_file(f.work + "/one.bin", one);
  write_file(f.work + "/two.bin", two);
  write_file(f.vol + "/junk1", "junk");

  session s;
  session_start(&s, f.options({"/P", "/W", "one.bin", "two.bin", "A:"}));
  ASSERT_TRUE(session_expect(&s, "any other key to continue\n")) << s.out;
  std::string first = f.dir.at("first");
  ASSERT_EQ(rename(f.vol.c_str(), first.c_str()), 0);
  make_dir(f.vol);
  make_dir(f.vol + "/JUNK");
  write_file(f.vol + "/JUNK/junk2", make_bytes(200000, 13));
  write_file(f.vol + "/junk3", make_bytes(400000, 14));
  session_send(&s, "\r");
  ASSERT_TRUE(session_expect(&s, kWipeA)) << s.out;
  EXPECT_EQ(session_finish(&s), 0) << s.out;

  EXPECT_EQ(list_dir(first), std::vector<std::string>{"one.bin"});
  EXPECT_EQ(read_file(first + "/one.bin"), one);
  EXPECT_EQ(list_dir(f.vol), std::vector<std::string>{"two.bin"});
  EXPECT_EQ(read_file(f.vol + "/two.bin"), two);
  // One wipe at start-up, one after the change.
  size_t at = s.out.find(kWipeA);
  ASSERT_NE(at, std::string::npos);
  at = s.out.find(kWipeA, at + 1);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(s.out.find(kWipeA, at + 1), std::string::npos) << s.out;
  f.expect_host_untouched();
  // No log: the two continuations leave no trace, on the console or beside it.
  EXPECT_EQ(s.out.find("Continuing"), std::string::npos) << s.out;
  EXPECT_EQ(list_dir(f.work), (std::vector<std::string>{"keep.txt", "one.bin", "two.bin"}));
}

// /W makes every volume blank, the first included: under /H a used first
// volume is wiped and then tested, and the plan is made for it.
TEST(Wipe, TryHarderWipesAUsedFirstVolumeBeforeTestingIt) {
  wipe_fixture f;
  std::string bytes = make_bytes(5000, 3);
  write_file(f.work + "/src.bin", bytes);
  write_file(f.vol + "/used.bin", make_bytes(2000, 4));  // 2048 bytes in use
  run_result r = f.pako({"/H", "1", "/W", "src.bin", "A:"});
  EXPECT_EQ(r.status, 0) << r.out;
  size_t wiped = r.out.find(kWipeA);
  ASSERT_NE(wiped, std::string::npos) << r.out;
  EXPECT_LT(wiped, r.out.find("Theoretic minimum number of diskettes is 1\n")) << r.out;
  EXPECT_EQ(r.out.find("/H option requires blank diskettes."), std::string::npos) << r.out;
  EXPECT_EQ(list_dir(f.vol), std::vector<std::string>{"src.bin"});
  EXPECT_EQ(read_file(f.vol + "/src.bin"), bytes);
  // Without /W a used first volume still ends the run, untouched.
  write_file(f.vol + "/used.bin", make_bytes(2000, 4));
  r = f.pako({"/H", "1", "src.bin", "A:"});
  EXPECT_EQ(r.status, 2) << r.out;
  const std::string tail = std::string("/H option requires blank diskettes.\n") + kNothing;
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  EXPECT_EQ(list_dir(f.vol), (std::vector<std::string>{"src.bin", "used.bin"}));
}

TEST(Wipe, TryHarderWipesABlankFirstVolume) {
  wipe_fixture f;
  std::string bytes = make_bytes(5000, 3);
  write_file(f.work + "/src.bin", bytes);
  write_file(f.vol + "/small.txt", "within the slack");  // 512 bytes in use
  run_result r = f.pako({"/H", "1", "/W", "src.bin", "A:"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(kWipeA), std::string::npos) << r.out;
  EXPECT_EQ(list_dir(f.vol), std::vector<std::string>{"src.bin"});
  EXPECT_EQ(read_file(f.vol + "/src.bin"), bytes);
}

// The same in automatic mode: the diskette taken out and put back is not
// taken; PAKO waits for another.
TEST(Wipe, ADiskettePutBackIsNotWipedAgainAutomatically) {
  wipe_fixture f;
  std::string one = make_bytes(1000000, 11), two = make_bytes(900000, 12);
  write_file(f.work + "/one.bin", one);
  write_file(f.work + "/two.bin", two);
  std::string aside = f.dir.at("aside");
  session s;
  session_start(&s, f.options({"/W", "/M", "one.bin", "two.bin", "A:"}));
  ASSERT_TRUE(session_expect(&s, "Remove diskette in drive A\n")) << s.out;
  ASSERT_EQ(rename(f.vol.c_str(), aside.c_str()), 0);
  ASSERT_TRUE(session_expect(&s, "Insert new diskette in drive A\n")) << s.out;
  ASSERT_EQ(rename(aside.c_str(), f.vol.c_str()), 0);  // the same one back
  ASSERT_TRUE(session_expect(&s, "The diskette in drive A: was already written in this run.\n"
                                 "Remove diskette in drive A\n"))
      << s.out;
  // It waits, and says nothing more (the text is never printed: this
  // reads for 0.3 s).
  EXPECT_FALSE(session_expect(&s, "Insert", 0.3)) << s.out;
  ASSERT_EQ(rename(f.vol.c_str(), aside.c_str()), 0);
  ASSERT_TRUE(session_expect(&s, "Insert new diskette in drive A\n")) << s.out;
  make_dir(f.vol);
  EXPECT_EQ(session_finish(&s), 0) << s.out;
  EXPECT_EQ(read_file(aside + "/one.bin"), one);
  EXPECT_EQ(read_file(f.vol + "/two.bin"), two);
}

}  // namespace
}  // namespace pako::test
