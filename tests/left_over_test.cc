// Only what PAKO can prove is its own left-over goes: a file that merely
// has the form of a copy's temporary name is the user's, wherever it lies
// on the volume, and so is a source of the run with such a name. What a
// killed run leaves goes with the next run on the volume, whatever became
// of anything kept elsewhere: proved by the run's mark on the volume itself.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/harness.h"
#include "support/session.h"
#include "support/volumes.h"

namespace pako::test {
namespace {

// Hidden files of the temporaries' form in the root and below it, one a
// source still to be copied: a run measures the volume (and sweeps it)
// before every file, and none of them goes.
TEST(LeftOver, LookingLikeATemporaryIsNotEnough) {
  temp_dir t;
  const std::string vol = t.at("vol");
  make_dir(vol);
  make_dir(vol + "/sub");
  write_file(vol + "/.pako-1-1", "the user's, in the root");
  write_file(vol + "/sub/.pako-2-2", "the user's, below it");
  write_file(vol + "/sub/.pako-3-3", make_bytes(5000, 3));  // a source
  write_file(t.at("plain.bin"), make_bytes(7000, 4));
  run_result r =
      run_program(pako_run({"A:\\sub\\.pako-3-3", t.at("plain.bin"), "A:"}, vol, "1440K"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_file(vol + "/.pako-1-1"), "the user's, in the root");
  EXPECT_EQ(read_file(vol + "/sub/.pako-2-2"), "the user's, below it");
  EXPECT_TRUE(read_file(vol + "/sub/.pako-3-3") == make_bytes(5000, 3));
  EXPECT_TRUE(read_file(vol + "/.pako-3-3") == make_bytes(5000, 3)) << r.out;
  EXPECT_TRUE(read_file(vol + "/plain.bin") == make_bytes(7000, 4)) << r.out;
  // A second run leaves them too.
  r = run_program(pako_run({t.at("plain.bin"), "A:"}, vol, "1440K"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_file(vol + "/.pako-1-1"), "the user's, in the root");
  EXPECT_EQ(read_file(vol + "/sub/.pako-2-2"), "the user's, below it");
}

// The hidden names on a volume: temporaries and marks.
std::vector<std::string> hidden(const std::string& vol) {
  std::vector<std::string> found;
  for (const std::string& n : list_dir(vol))
    if (n.rfind(".pako-", 0) == 0) found.push_back(n);
  return found;
}

// A run killed outright (SIGKILL, as a power cut) while it replaces a file
// leaves its hidden copy, whole and waiting for the volume's commit, and
// its mark. The next run on the volume removes both, and the older file
// keeps its bytes: after a reboot that emptied every lock directory (and
// PAKO_LOCK_DIR), and when another user made the records of temporaries a
// run might take for itself in a shared directory beforehand, for the
// killed run's pid.
TEST(LeftOver, AKilledRunsCopyGoesWithTheNextRunWhateverHappenedElsewhere) {
  for (bool planted : {false, true}) {
    SCOPED_TRACE(planted ? "records made beforehand by another user" : "a reboot");
    if (planted && !can_act_as_other()) continue;  // needs root and setpriv
    temp_dir t;
    const std::string vol = t.at("vol"), locks = t.at("locks");
    make_dir(vol);
    make_dir(locks);
    chmod(locks.c_str(), 01777);
    chmod(t.path.c_str(), 0755);
    write_file(vol + "/data.bin", "the older file");
    write_file(t.at("data.bin"), make_bytes(300000, 1));
    write_file(t.at("small"), "small");
    run_options o = pako_run({t.at("data.bin"), "A:"}, vol, "1440K");
    o.env.push_back({"PAKO_LOCK_DIR", locks});
    // Stopped at the start (its first lock), then at the volume's flush,
    // the copy whole under its hidden name.
    with_faults(&o, std::string(planted ? "flock@1=STOP," : "") + "syncfs@1=STOP,fsync@1=STOP");
    running run;
    session_start(&run.s, o);
    if (planted) {
      ASSERT_TRUE(session_stopped(&run.s)) << run.s.out;
      const std::string pid = std::to_string(run.s.pid);
      run_options as_other;
      as_other.program = "/usr/bin/setpriv";
      as_other.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                       "for k in $(seq 0 99); do : > " + locks + "/pako-temps-" + pid + "-$k; done"};
      ASSERT_EQ(run_program(as_other).status, 0);
      kill(run.s.pid, SIGCONT);
    }
    ASSERT_TRUE(session_stopped(&run.s)) << run.s.out;
    ASSERT_FALSE(hidden(vol).empty()) << "the copy under its hidden name";
    kill(run.s.pid, SIGKILL);
    session_finish(&run.s);
    if (!planted)
      for (const std::string& n : list_dir(locks)) remove_tree(locks + "/" + n);
    run_options next = pako_run({t.at("small"), "A:"}, vol, "1440K");
    next.env.push_back({"PAKO_LOCK_DIR", locks});
    run_result r = run_program(next);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(hidden(vol), std::vector<std::string>{});
    EXPECT_EQ(read_file(vol + "/data.bin"), "the older file");
    EXPECT_EQ(read_file(vol + "/small"), "small");
  }
}

// No moment of a run leaves a hidden name on the volume without the mark
// that proves it the run's: killed just before its temporary's name is
// given (the second hidden name the run makes, after its mark), nothing
// is left that the next run cannot prove and remove.
TEST(LeftOver, NoHiddenNameComesBeforeItsMark) {
  temp_dir t;
  const std::string vol = t.at("vol");
  make_dir(vol);
  write_file(vol + "/data.bin", "the older file");  // replaced: a named copy
  write_file(t.at("data.bin"), make_bytes(5000, 2));
  run_options o = pako_run({t.at("data.bin"), "A:"}, vol, "1440K");
  with_faults(&o, "openat:.pako-*@2=STOP");
  running run;
  session_start(&run.s, o);
  ASSERT_TRUE(session_stopped(&run.s)) << run.s.out;
  kill(run.s.pid, SIGKILL);
  session_finish(&run.s);
  run_result r = run_program(pako_run({t.at("data.bin"), "A:"}, vol, "1440K"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(hidden(vol), std::vector<std::string>{});
  EXPECT_TRUE(read_file(vol + "/data.bin") == make_bytes(5000, 2));
}

// A mounted volume that holds files: the walk that measures it stops once
// past what the blank test needs, before it reaches a hidden copy a killed
// run left after them. The next run removes it all the same, as it takes
// the volume.
TEST(RealLeftOver, AVolumeHoldingFilesIsSweptAsItIsTaken) {
  if (geteuid() != 0) GTEST_SKIP() << "real volumes need root (mount); not root here";
  volume_rig r;
  std::string why = r.start();
  if (why.empty()) why = r.mount_fresh(fs_kind::ext2, r.drive);
  if (!why.empty()) GTEST_SKIP() << "ext2 volume unavailable: " << why;
  for (int i = 0; i < 3; i++) write_file(r.drive + "/held" + std::to_string(i), make_bytes(20000, i));
  write_file(r.drive + "/data.bin", "the older file");
  std::string source = r.source("data.bin", 300000, 3);
  run_options o = r.options({source, "A:"});
  with_faults(&o, "syncfs@1=STOP,fsync@1=STOP");
  running run;
  session_start(&run.s, o);
  ASSERT_TRUE(session_stopped(&run.s)) << run.s.out;
  kill(run.s.pid, SIGKILL);
  session_finish(&run.s);
  ASSERT_FALSE(hidden(r.drive).empty()) << "the copy under its hidden name";
  run_result next = run_program(r.options({r.source("small", 100, 4), "A:"}));
  EXPECT_EQ(next.status, 0) << next.out;
  EXPECT_EQ(hidden(r.drive), std::vector<std::string>{});
  EXPECT_EQ(read_file(r.drive + "/data.bin"), "the older file");
  ASSERT_EQ(r.unmount(r.drive), "");
}

// Runs on NTFS (every copy a hidden name there: no unnamed files through
// FUSE) killed outright at random moments, each followed by the next:
// whatever a kill leaves, the next run removes it, and the last leaves
// nothing hidden; every file on the volume is whole.
TEST(RealLeftOver, KilledAtRandomOnNtfsLeavesNothingForLong) {
  if (geteuid() != 0) GTEST_SKIP() << "real volumes need root (mount); not root here";
  volume_rig r;
  std::string why = fs_kind_missing(fs_kind::ntfs);
  if (why.empty()) why = r.start();
  if (why.empty()) why = r.mount_fresh(fs_kind::ntfs, r.drive);
  if (!why.empty()) GTEST_SKIP() << "ntfs volume unavailable: " << why;
  std::vector<std::string> args;
  std::map<std::string, std::string> bytes;
  for (int i = 0; i < 12; i++) {
    std::string name = "f" + std::to_string(i) + ".dat";
    args.push_back(r.source(name, 3000 + 500 * i, 10 + i));
    bytes[name] = read_file(args.back());
  }
  args.push_back("A:");
  // A clean run, timed, then kills within that time.
  double start = now_seconds();
  run_result clean = run_program(r.options(args));
  ASSERT_EQ(clean.status, 0) << clean.out;
  const double length = now_seconds() - start;
  std::mt19937 rng(32);
  int killed = 0, left = 0;
  for (int k = 0; k < 40; k++) {
    running run;
    session_start(&run.s, r.options(args));
    usleep(static_cast<useconds_t>(std::uniform_real_distribution<>(0, length)(rng) * 1e6));
    killed += kill(run.s.pid, SIGKILL) == 0;
    session_finish(&run.s);
    left += !hidden(r.drive).empty();
  }
  run_result last = run_program(r.options(args));
  EXPECT_EQ(last.status, 0) << last.out;
  EXPECT_EQ(hidden(r.drive), std::vector<std::string>{});
  for (const std::string& n : list_dir(r.drive)) {
    ASSERT_EQ(bytes.count(n), 1u) << n;
    EXPECT_TRUE(read_file(r.drive + "/" + n) == bytes[n]) << n;
  }
  printf("%d runs killed, %d left hidden names for the next run (%.2f s a run)\n", killed, left,
         length);
  ASSERT_EQ(r.unmount(r.drive), "");
}

}  // namespace
}  // namespace pako::test
