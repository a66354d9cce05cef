// Whole copies and untouched sources, as a user sees them: a copy stands
// under its name whole or not at all, an older file of that name survives
// every copy that does not complete, /M deletes only what it copied, and
// nothing the run still needs is overwritten.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/harness.h"
#include "support/session.h"

namespace pako::test {
namespace {


// Names on a volume that are copies' temporaries.
// The hidden names a run gives its copies on the volume, and the marks that
// prove them a run's own.
std::vector<std::string> temporaries(const std::string& vol) {
  std::vector<std::string> found;
  for (auto& n : list_dir(vol))
    if (n.rfind(".pako-", 0) == 0 && n.rfind(".pako-run-", 0) != 0) found.push_back(n);
  return found;
}
size_t marks(const std::string& vol) {
  size_t n = 0;
  for (auto& name : list_dir(vol)) n += name.rfind(".pako-run-", 0) == 0;
  return n;
}

// Waits until a signalled process has ended (a zombie), so that closing its
// input afterwards cannot end it first.
void await_end(pid_t pid) {
  for (double end = now_seconds() + 60; now_seconds() < end;) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0) return;
    usleep(1000);
  }
}

bool write_prompt(session* s) {
  return session_expect(s, "Error writing to file.\n") &&
         session_expect(s, "<A>bort <R>etry <I>gnore\n");
}

// A prompt-mode run whose second diskette holds the copy of data.bin at
// the write-error prompt: "first" (80,000 bytes) fills the first 100K
// volume; at the diskette prompt a fresh volume comes with a 51,200-byte
// filler and an older data.bin, and the source, recorded at 40,000 bytes,
// has grown to 60,000, so its second chunk finds the volume full.
struct held_copy {
  temp_dir dir;
  std::string vol = dir.at("vol");
  std::string source = dir.at("data.bin");
  std::string log = dir.at("run.log");
  std::string old_bytes = make_bytes(1000, 1);
  std::string grown = make_bytes(60000, 2);
  session s;

  explicit held_copy(const std::string& flags) {
    make_dir(vol);
    write_file(dir.at("first"), make_bytes(80000, 7));
    write_file(source, make_bytes(40000, 2));
    run_options o = pako_run({"/L", log, source, dir.at("first"), "A:"}, vol, "100K");
    o.env.push_back({"PAKOCMD", "/P " + flags});
    session_start(&s, o);
  }
  bool hold() {
    if (!session_expect(&s, "any other key to continue\n")) return false;
    remove_tree(vol);
    make_dir(vol);
    write_file(vol + "/filler", make_bytes(51200, 9));
    write_file(vol + "/data.bin", old_bytes);
    write_file(source, grown);
    session_send(&s, "x");
    return write_prompt(&s);
  }
};

// The write-error prompt answered I (the copy goes on without the chunk)
// and A (the run ends): either way the name keeps the older file, no
// temporary is left, and /M keeps the source.
TEST(Whole, GivenUpCopyLeavesTheOlderFile) {
  for (const char* key : {"I", "A"}) {
    held_copy h("/M");
    ASSERT_TRUE(h.hold()) << key << h.s.out;
    session_send(&h.s, key);
    if (key[0] == 'I') {
      while (write_prompt(&h.s)) session_send(&h.s, "I");  // later chunks fail too
    }
    // Given up (I), or answered with a retry that then found the source
    // changed: not copied, so the run says so with status 3.
    EXPECT_EQ(session_finish(&h.s), key[0] == 'A' ? 2 : 3) << key << h.s.out;
    EXPECT_EQ(read_file(h.vol + "/data.bin"), h.old_bytes) << key;
    EXPECT_EQ(list_dir(h.vol), (std::vector<std::string>{"data.bin", "filler"})) << key;
    EXPECT_EQ(read_file(h.source), h.grown) << key << ": the source stays";
  }
}

// A run ended by a signal, or killed outright, while it replaces a file:
// the older file stays under the name. A catchable signal takes the
// temporary with it, and the run's mark; after SIGKILL the mark beside it
// on the volume proves it a left-over: the next run on the volume removes
// both, and its space is free again.
TEST(Whole, KilledReplacementLeavesTheOlderFile) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
    held_copy h("/M");
    ASSERT_TRUE(h.hold()) << sig << h.s.out;
    ASSERT_EQ(temporaries(h.vol).size(), 1u) << sig;
    kill(h.s.pid, sig);
    await_end(h.s.pid);
    EXPECT_EQ(session_finish(&h.s), 128 + sig) << sig << h.s.out;
    EXPECT_EQ(read_file(h.vol + "/data.bin"), h.old_bytes) << sig;
    EXPECT_EQ(read_file(h.source), h.grown) << sig;
    EXPECT_EQ(temporaries(h.vol).size(), sig == SIGKILL ? 1u : 0u) << sig;
    EXPECT_EQ(marks(h.vol), sig == SIGKILL ? 1u : 0u) << sig;

    // The next run measures the volume: the left-over goes, and the 40,000
    // bytes it held are free for a file that needs them.
    remove_tree(h.vol + "/filler");
    if (sig == SIGKILL) {
      // Proven a left-over, but named as a source of the next run: a
      // source still to be copied is never swept away.
      std::string left = h.vol + "/" + temporaries(h.vol)[0];
      std::string held = read_file(left);
      run_result r = run_program(pako_run({"/M", "/P", left, "A:"}, h.vol, "100K"));
      EXPECT_NE(r.status, 22) << r.out;
      EXPECT_EQ(read_file(left), held) << r.out;
    }
    std::string next = h.dir.at("next.bin");
    write_file(next, make_bytes(90000, 3));
    run_result r = run_program(pako_run({next, "A:"}, h.vol, "100K"));
    EXPECT_EQ(r.status, 0) << sig << r.out;
    EXPECT_EQ(read_file(h.vol + "/next.bin"), make_bytes(90000, 3)) << sig << r.out;
    EXPECT_EQ(temporaries(h.vol), std::vector<std::string>{}) << sig;
    EXPECT_EQ(marks(h.vol), 0u) << sig;
  }
}

// A temporary that a live run holds is neither removed nor free space.
TEST(Whole, TemporaryInUseIsKeptAndCounted) {
  temp_dir dir;
  std::string vol = dir.at("vol"), busy = vol + "/.pako-1-1";
  make_dir(vol);
  write_file(busy, make_bytes(60000, 4));
  int fd = open(busy.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  std::string big = dir.at("big.bin");
  write_file(big, make_bytes(90000, 3));
  // No room for it: the run asks for the next diskette, and nobody answers.
  run_result r = run_program(pako_run({"/P", big, "A:"}, vol, "100K"));
  close(fd);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("Insert new diskette in drive A:\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(busy), make_bytes(60000, 4));
  EXPECT_FALSE(file_exists(vol + "/big.bin"));
  // Not a temporary's name: an ordinary hidden file, left alone.
  write_file(vol + "/.pako-x-1", "mine");
  r = run_program(pako_run({"/P", big, "A:"}, vol, "100K"));
  EXPECT_EQ(read_file(vol + "/.pako-x-1"), "mine");
}

// /M and a source that changes while the write-error prompt holds its copy:
// replaced by another file under its name, or written in place. After R the
// copy completes with what was read, and the source is kept.
TEST(Whole, SourceChangedWhileCopiedIsKept) {
  for (bool replace : {true, false}) {
    held_copy h("/M");
    ASSERT_TRUE(h.hold()) << h.s.out;
    std::string newer = make_bytes(60000, 5);
    if (replace) {
      write_file(h.dir.at("new.tmp"), newer);
      ASSERT_EQ(rename(h.dir.at("new.tmp").c_str(), h.source.c_str()), 0);
    } else {
      usleep(10000);  // a coarse clock would otherwise miss the change
      int fd = open(h.source.c_str(), O_WRONLY);
      ASSERT_EQ(pwrite(fd, newer.data(), newer.size(), 0), static_cast<ssize_t>(newer.size()));
      close(fd);
    }
    remove_tree(h.vol + "/filler");
    session_send(&h.s, "R");
    EXPECT_EQ(session_finish(&h.s), 3) << h.s.out;
    EXPECT_NE(h.s.out.find("1 file not copied:\n  " + h.source +
                           ": it changed while it was copied; the source was kept\n"),
              std::string::npos)
        << h.s.out;
    const std::string line = h.source + " - changed while copied; source kept.\n";
    EXPECT_NE(h.s.out.find(line), std::string::npos) << replace << h.s.out;
    EXPECT_NE(read_file(h.log).find(line), std::string::npos) << read_file(h.log);
    EXPECT_EQ(read_file(h.source), newer) << replace;
    if (replace) {
      EXPECT_EQ(read_file(h.vol + "/data.bin"), h.grown);
    }
    EXPECT_EQ(temporaries(h.vol), std::vector<std::string>{});
    EXPECT_FALSE(file_exists(h.dir.at("first"))) << "unchanged, so moved";
  }
}

// /M deletes a source that stayed as it was read, and only after its copy
// is on the volume.
TEST(Whole, UnchangedSourceIsMoved) {
  temp_dir dir;
  std::string vol = dir.at("vol"), source = dir.at("data.bin");
  make_dir(vol);
  write_file(source, make_bytes(150000, 2));
  run_result r = run_program(pako_run({"/M", source, "A:"}, vol, "1440K"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("changed while copied"), std::string::npos) << r.out;
  EXPECT_FALSE(file_exists(source));
  EXPECT_EQ(read_file(vol + "/data.bin"), make_bytes(150000, 2));
  EXPECT_EQ(list_dir(vol), std::vector<std::string>{"data.bin"});
}

// Written in place while its copy is flushed, after the copy was read
// whole: the file /M would delete is no longer the one copied, so it stays.
TEST(Whole, SourceWrittenWhileItsCopyIsFlushedIsKept) {
  temp_dir dir;
  std::string vol = dir.at("vol"), source = dir.at("data.bin");
  make_dir(vol);
  write_file(source, make_bytes(150000, 2));
  run_options o = pako_run({"/M", source, "A:"}, vol, "1440K");
  with_faults(&o, "fsync@1=STOP");
  running r;
  session_start(&r.s, o);
  ASSERT_TRUE(session_stopped(&r.s)) << r.s.out;
  usleep(10000);  // a coarse clock would otherwise miss the change
  const std::string newer = make_bytes(150000, 3);  // same size, same file
  int fd = open(source.c_str(), O_WRONLY);
  ASSERT_EQ(pwrite(fd, newer.data(), newer.size(), 0), static_cast<ssize_t>(newer.size()));
  close(fd);
  kill(r.s.pid, SIGCONT);
  EXPECT_EQ(session_finish(&r.s), 3) << r.s.out;
  EXPECT_NE(r.s.out.find(source + " - changed while copied; source kept.\n"), std::string::npos)
      << r.s.out;
  EXPECT_EQ(read_file(source), newer);
  EXPECT_EQ(read_file(vol + "/data.bin"), make_bytes(150000, 2));
}

// The open log moved onto the volume under the destination's name while
// the write-error prompt holds the copy: the copy does not take the name.
TEST(Whole, LogPutAtTheDestinationDuringTheWritePromptStays) {
  held_copy h("");
  ASSERT_TRUE(h.hold()) << h.s.out;
  ASSERT_EQ(rename(h.log.c_str(), (h.vol + "/data.bin").c_str()), 0);
  remove_tree(h.vol + "/filler");
  session_send(&h.s, "R");
  EXPECT_EQ(session_finish(&h.s), 3) << h.s.out;
  EXPECT_NE(h.s.out.find("A:data.bin - file cannot be opened.\n"), std::string::npos) << h.s.out;
  EXPECT_NE(h.s.out.find("  " + h.source + ": the destination is the open log\n"),
            std::string::npos)
      << h.s.out;
  // Still the log, written to the end.
  std::string logged = read_file(h.vol + "/data.bin");
  EXPECT_EQ(logged.rfind("the destination is the open log\n"), logged.size() - 32) << logged;
  EXPECT_EQ(temporaries(h.vol), std::vector<std::string>{});
}

// A copy this run made, edited by hand while the run copies another file
// (at the write-error prompt, before which the volume's copies take their
// names), is the user's file now: a later source of the same base name
// replaces it like any file found on the volume, once that volume is back
// (on the volume it was made on, the name stays this run's copy's).
TEST(Whole, CopyEditedSinceIsNoLongerThisRunsCopy) {
  temp_dir dir;
  std::string vol = dir.at("vol");
  make_dir(vol);
  make_dir(dir.at("one"));
  make_dir(dir.at("two"));
  write_file(dir.at("one/x.dat"), make_bytes(40000, 1));  // largest: first
  write_file(dir.at("big.bin"), make_bytes(30000, 2));
  write_file(dir.at("two/x.dat"), make_bytes(20000, 3));
  run_options o = pako_run({"one/x.dat", "big.bin", "two/x.dat", "A:"}, vol, "100K");
  o.cwd = dir.path;
  // Per file its chunks (unnamed copies): x.dat's one, then big.bin's
  // first.
  with_faults(&o, "write@2=EIO");
  running r;
  session_start(&r.s, o);
  ASSERT_TRUE(session_expect(&r.s, "<A>bort <R>etry <I>gnore\n")) << r.s.out;
  ASSERT_TRUE(read_file(vol + "/x.dat") == make_bytes(40000, 1));
  usleep(10000);  // a coarse clock would otherwise miss the change
  write_file(vol + "/x.dat", "edited by hand\n");
  session_send(&r.s, "r");
  // The name is this run's on the volume: the other x.dat waits for the
  // next one, and the user puts the same volume back.
  ASSERT_TRUE(session_expect(&r.s, "Remove diskette in drive A")) << r.s.out;
  ASSERT_EQ(rename(vol.c_str(), dir.at("out").c_str()), 0);
  ASSERT_TRUE(session_expect(&r.s, "Insert")) << r.s.out;
  ASSERT_EQ(rename(dir.at("out").c_str(), vol.c_str()), 0);
  EXPECT_EQ(session_finish(&r.s), 0) << r.s.out;
  EXPECT_TRUE(read_file(vol + "/x.dat") == make_bytes(20000, 3));
  EXPECT_TRUE(read_file(vol + "/big.bin") == make_bytes(30000, 2));
}

// A file put under the destination's name by someone else while the copy
// waits for the volume's commit is met there as a file found under it is:
// a writable one is replaced by the whole copy, a read-only one stays and
// the copy goes (its source kept under /M). No hidden name is left.
TEST(Whole, NameTakenBeforeTheCommitIsCheckedAgain) {
  const struct {
    mode_t mode;
    int status;
    bool replaced;
  } cases[] = {{0644, 0, true}, {0444, 3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    temp_dir dir;
    std::string vol = dir.at("vol");
    make_dir(vol);
    write_file(dir.at("a.dat"), make_bytes(3000, 1));  // largest: first
    write_file(dir.at("b.dat"), make_bytes(2000, 2));
    run_options o = pako_run({"/M", "a.dat", "b.dat", "A:"}, vol, "1440K");
    o.cwd = dir.path;
    // As b's copy begins (its second open), a's waits for the commit.
    with_faults(&o, "openat:b.dat@2=STOP");
    running r;
    session_start(&r.s, o);
    ASSERT_TRUE(session_stopped(&r.s)) << r.s.out;
    write_file(vol + "/a.dat", "someone else's\n");
    ASSERT_EQ(chmod((vol + "/a.dat").c_str(), c.mode), 0);
    kill(r.s.pid, SIGCONT);
    EXPECT_EQ(session_finish(&r.s), c.status) << r.s.out;
    EXPECT_TRUE(read_file(vol + "/a.dat") ==
                (c.replaced ? make_bytes(3000, 1) : std::string("someone else's\n")));
    EXPECT_EQ(file_exists(dir.at("a.dat")), !c.replaced);
    EXPECT_TRUE(read_file(vol + "/b.dat") == make_bytes(2000, 2));
    EXPECT_EQ(temporaries(vol), std::vector<std::string>{});
  }
}

// A source that lies on the target volume is not replaced by another
// source of the same base name before it has been copied.
TEST(Whole, PendingSourceOnTheVolumeIsNotCopiedOver) {
  temp_dir dir;
  std::string vol = dir.at("vol");
  make_dir(vol);
  make_dir(dir.at("two"));
  write_file(vol + "/here.dat", make_bytes(1000, 3));
  write_file(dir.at("two/here.dat"), make_bytes(5000, 4));  // larger: goes first
  run_options o = pako_run({"/M", "/L", "run.log", "two/here.dat", "A:\\here.dat", "A:"}, vol,
                           "1440K");
  o.cwd = dir.path;
  run_result r = run_program(o);
  EXPECT_EQ(r.status, 3) << r.out;
  const std::string line = "two/here.dat - not copied over A:\\here.dat, which is still to be copied.\n";
  EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  EXPECT_NE(read_file(dir.at("run.log")).find(line), std::string::npos);
  EXPECT_EQ(read_file(vol + "/here.dat"), make_bytes(1000, 3));
  EXPECT_EQ(read_file(dir.at("two/here.dat")), make_bytes(5000, 4)) << "skipped, so kept";
}

// What stands in the volume's root when it is taken is seen at each copy's
// destination, whatever the name (a dotted one, the file system's own, one
// of PAKO's hidden form): here a hard link to a source still to be copied,
// which the copy of another source of that name must not replace.
TEST(Whole, AnyNameInTheRootIsLookedAtBeforeItsCopy) {
  for (const char* name : {"big.dat", ".big.dat", "lost+found", ".pako-x"}) {
    temp_dir dir;
    std::string vol = dir.at("vol");
    make_dir(vol);
    make_dir(dir.at("src"));
    write_file(dir.at("src/other.dat"), make_bytes(1000, 3));
    write_file(dir.at(std::string("src/") + name), make_bytes(5000, 4));  // larger: goes first
    ASSERT_EQ(link(dir.at("src/other.dat").c_str(), (vol + "/" + name).c_str()), 0);
    run_options o = pako_run({"src/other.dat", std::string("src/") + name, "A:"}, vol, "1440K");
    o.cwd = dir.path;
    run_result r = run_program(o);
    EXPECT_EQ(r.status, 3) << name << r.out;
    EXPECT_NE(r.out.find(std::string("src/") + name +
                         " - not copied over src/other.dat, which is still to be copied.\n"),
              std::string::npos)
        << name << r.out;
    EXPECT_EQ(read_file(vol + "/" + name), make_bytes(1000, 3)) << name;
  }
}

// A destination that is a hard link to a host file is replaced by the
// rename: the host file keeps its bytes. A read-only one is refused.
TEST(Whole, HardLinkedDestinationLeavesTheHostFile) {
  for (bool read_only : {false, true}) {
    temp_dir dir;
    std::string vol = dir.at("vol"), host = dir.at("host.txt");
    make_dir(vol);
    make_dir(dir.at("src"));
    write_file(host, "host file");
    if (read_only) chmod(host.c_str(), 0444);
    struct stat before;
    ASSERT_EQ(stat(host.c_str(), &before), 0);
    ASSERT_EQ(link(host.c_str(), (vol + "/host.txt").c_str()), 0);
    write_file(dir.at("src/host.txt"), make_bytes(3000, 5));
    run_result r = run_program(pako_run({dir.at("src/host.txt"), "A:"}, vol, "1440K"));
    EXPECT_EQ(r.status, read_only ? 3 : 0) << r.out;
    EXPECT_EQ(read_file(host), "host file") << read_only;
    struct stat st;
    ASSERT_EQ(stat(host.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, before.st_mode) << read_only;
    if (read_only) {
      EXPECT_NE(r.out.find("A:host.txt - file cannot be opened.\n"), std::string::npos) << r.out;
      EXPECT_EQ(read_file(vol + "/host.txt"), "host file");
    } else {
      EXPECT_EQ(read_file(vol + "/host.txt"), make_bytes(3000, 5));
      EXPECT_EQ(st.st_nlink, 1u) << "the volume's name now names the copy";
    }
    chmod(host.c_str(), 0644);
  }
}

}  // namespace
}  // namespace pako::test
