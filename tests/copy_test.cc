// Copying files onto a folder volume as a user sees it: the bytes on the
// volume, the progress line of both threads, the destination names, the
// write-error prompt, move mode, and sources that change under the run.
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/harness.h"
#include "support/session.h"

namespace pako::test {
namespace {

constexpr uint32_t CHUNK = 65536;
const char kEndLine[] = "\r           \n";

// The closing account's first line.
std::string copied_line(int files, uint64_t bytes, int volumes) {
  return "Copied " + std::to_string(files) + (files == 1 ? " file (" : " files (") +
         std::to_string(bytes) + " bytes) onto " + std::to_string(volumes) +
         (volumes == 1 ? " diskette.\n" : " diskettes.\n");
}

// Tenths shown after each chunk of a file of recorded size `size` whose
// chunks deliver `chunks` bytes; never more than ten.
std::vector<int> marks_after(const std::vector<uint32_t>& chunks, uint32_t size) {
  std::vector<int> marks;
  uint64_t bytes = 0;
  for (uint32_t c : chunks) {
    bytes += c;
    uint64_t m = bytes * 10 / size;
    marks.push_back(m > 10 ? 10 : static_cast<int>(m));
  }
  return marks;
}

// Chunks of an unchanged file.
std::vector<uint32_t> chunks_of(uint32_t size) {
  std::vector<uint32_t> chunks;
  for (uint32_t left = size; left > 0; left -= std::min(left, CHUNK))
    chunks.push_back(std::min(left, CHUNK));
  return chunks;
}

// One file's progress line as printed: the bars of its redraws, in order.
struct progress {
  bool found = false;  // the start line is there
  bool ended = false;  // the end line follows the last redraw
  std::vector<std::string> bars;
};

progress progress_of(const std::string& out, const std::string& name,
                     uint32_t size) {
  progress p;
  std::string start = ".......... " + name + " (" + std::to_string(size) + " bytes)\r";
  size_t pos = out.find(start);
  if (pos == std::string::npos) return p;
  p.found = true;
  pos += start.size();
  for (;;) {
    if (out.compare(pos, sizeof kEndLine - 1, kEndLine) == 0) {
      p.ended = true;
      return p;
    }
    if (pos + 11 > out.size() || out[pos] != '\r') return p;
    std::string bar = out.substr(pos + 1, 10);
    if (bar.find_first_not_of(".rw") != std::string::npos) return p;
    p.bars.push_back(bar);
    pos += 11;
  }
}

size_t leading(const std::string& bar, const std::string& set) {
  size_t n = bar.find_first_not_of(set);
  return n == std::string::npos ? bar.size() : n;
}

// A reader's redraw after a chunk with `marks` tenths read: that many
// written or read cells from the left, dots after, no "w" behind an "r".
bool reader_bar(const std::string& bar, int marks) {
  size_t w = leading(bar, "w");
  return leading(bar, "rw") == static_cast<size_t>(marks) &&
         leading(bar.substr(w), "r") + w == static_cast<size_t>(marks);
}

// A writer's redraw: exactly `marks` written cells from the left, then only
// read cells and dots.
bool writer_bar(const std::string& bar, int marks) {
  return leading(bar, "w") == static_cast<size_t>(marks) &&
         bar.find('w', marks) == std::string::npos &&
         leading(bar.substr(marks), "r") + marks == leading(bar, "rw");
}

// True when the redraws are the reader's and the writer's interleaved as the
// hand-over allows: the writer redraws chunk k only after the reader did,
// and the reader redraws chunk k + 2 only after the writer finished chunk k
// (never more than one chunk ahead). The last redraw is the writer's.
bool redraws_fit(const std::vector<std::string>& bars, const std::vector<int>& marks) {
  size_t n = marks.size();
  if (bars.size() != 2 * n) return false;
  // can[i][j]: the first i + j bars are reader redraws 1..i and writer 1..j.
  std::vector<std::vector<bool>> can(n + 1, std::vector<bool>(n + 1, false));
  can[0][0] = true;
  for (size_t i = 0; i <= n; i++) {
    for (size_t j = 0; j <= i; j++) {
      if (!can[i][j]) continue;
      const std::string& next = i + j < bars.size() ? bars[i + j] : "";
      if (i < n && j + 1 >= i && reader_bar(next, marks[i])) can[i + 1][j] = true;
      if (j < i && writer_bar(next, marks[j])) can[i][j + 1] = true;
    }
  }
  return n == 0 || (can[n][n] && writer_bar(bars.back(), marks.back()));
}

TEST(CopyProgress, MarkCountsPerChunk) {
  EXPECT_EQ(marks_after(chunks_of(150000), 150000), (std::vector<int>{4, 8, 10}));
  EXPECT_EQ(marks_after(chunks_of(65536), 65536), (std::vector<int>{10}));
  EXPECT_EQ(marks_after(chunks_of(65537), 65537), (std::vector<int>{9, 10}));
  EXPECT_EQ(marks_after(chunks_of(5), 5), (std::vector<int>{10}));
  std::vector<int> big = marks_after(chunks_of(3500000), 3500000);
  ASSERT_EQ(big.size(), 54u);
  EXPECT_EQ(chunks_of(3500000).back(), 26592u);
  EXPECT_EQ(big[4], 0);
  EXPECT_EQ(big[5], 1);  // first mark after the sixth chunk
  // A source grown to three times its recorded size stays at ten.
  EXPECT_EQ(marks_after({40000, 40000, 40000}, 40000), (std::vector<int>{10, 10, 10}));
  // The checker itself: the writer may not redraw before the reader.
  EXPECT_TRUE(redraws_fit({"rrrr......", "wwww......"}, {4}));
  EXPECT_FALSE(redraws_fit({"wwww......", "rrrr......"}, {4}));
  EXPECT_FALSE(redraws_fit({"rrrr......", "rrrrrrrr..", "rrrrrrrrrr", "wwww......",
                            "wwwwwwww..", "wwwwwwwwww"},
                           {4, 8, 10}));
}


TEST(Copy, EveryByteArrivesWithItsProgressLine) {
  temp_dir dir;
  std::string vol = dir.at("vol"), log = dir.at("run.log");
  make_dir(vol);
  const std::vector<uint32_t> sizes = {1, 5, 65536, 65537, 150000, 3500000};
  std::vector<std::string> args = {"/L", log};
  for (uint32_t size : sizes) {
    std::string name = dir.at("f" + std::to_string(size));
    write_file(name, make_bytes(size, size));
    args.push_back(name);
  }
  args.push_back("A:");
  run_result r = run_program(pako_run(args, vol, "8M"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "");

  std::string expected_log =
      "3781079 bytes in 6 files.\nDiskette in drive A: the folder " + vol + ", 8388608 bytes\n";
  for (auto it = sizes.rbegin(); it != sizes.rend(); ++it) {  // largest first
    uint32_t size = *it;
    std::string name = dir.at("f" + std::to_string(size));
    expected_log += name + " (" + std::to_string(size) + " bytes)\n";
    EXPECT_EQ(read_file(vol + "/f" + std::to_string(size)), make_bytes(size, size))
        << size;
    progress p = progress_of(r.out, name, size);
    EXPECT_TRUE(p.found && p.ended) << size << r.out;
    EXPECT_TRUE(redraws_fit(p.bars, marks_after(chunks_of(size), size))) << size;
  }
  EXPECT_EQ(read_file(log), expected_log + copied_line(6, 3781079, 1));
}

// A read or a write that waits (here: the process stopped in it for a
// while) sends the chunks after it through the writer thread, and the
// reader writes them itself again later: a file copied partly by each
// arrives whole, its bar redrawn in order.
TEST(Copy, AFileWrittenByBothThreadsInTurnArrivesWhole) {
  const uint32_t size = 50 * CHUNK + 123;  // within PAKO_MAX_FILE_SIZE
  for (const char* rule : {"read@10=STOP", "write@10=STOP"}) {
    temp_dir dir;
    std::string vol = dir.at("vol"), src = dir.at("big.bin");
    make_dir(vol);
    write_file(src, make_bytes(size, 3));
    run_options o = pako_run({src, "A:"}, vol, "8M");
    with_faults(&o, rule);
    running r;
    session_start(&r.s, o);
    ASSERT_TRUE(session_stopped(&r.s)) << rule << r.s.out;
    usleep(20000);
    kill(r.s.pid, SIGCONT);
    ASSERT_EQ(session_finish(&r.s), 0) << rule << r.s.out;
    EXPECT_EQ(read_file(vol + "/big.bin"), make_bytes(size, 3)) << rule;
    progress p = progress_of(r.s.out, src, size);
    ASSERT_TRUE(p.ended) << rule << r.s.out;
    EXPECT_TRUE(redraws_fit(p.bars, marks_after(chunks_of(size), size))) << rule;
  }
}

TEST(Copy, ProgressLineOfThreeChunks) {
  temp_dir dir;
  std::string vol = dir.at("vol");
  make_dir(vol);
  write_file(dir.at("report.bin"), make_bytes(150000, 7));
  run_result r = run_program(pako_run({dir.at("report.bin"), "A:"}, vol, "1440K"));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::string start = ".......... " + dir.at("report.bin") + " (150000 bytes)\r";
  ASSERT_NE(r.out.find("150000 bytes in 1 files.\n" + start), std::string::npos) << r.out;
  // The output ends with the six redraws and the end line; the last
  // redraw is the writer's, all written.
  std::string tail = r.out.substr(r.out.find(start) + start.size());
  const std::string account = copied_line(1, 150000, 1);
  ASSERT_EQ(tail.size(), 6 * 11 + sizeof kEndLine - 1 + account.size()) << tail;
  EXPECT_EQ(tail.substr(tail.size() - 24 - account.size()),
            "\rwwwwwwwwww\r           \n" + account);
  progress p = progress_of(r.out, dir.at("report.bin"), 150000);
  ASSERT_TRUE(p.ended);
  EXPECT_EQ(p.bars[0], "rrrr......");  // nothing written before the first hand-over
  EXPECT_TRUE(redraws_fit(p.bars, {4, 8, 10}));
  EXPECT_EQ(read_file(vol + "/report.bin"), make_bytes(150000, 7));
}

TEST(Copy, DestinationNamesAndMoveMode) {
  temp_dir dir;
  std::string vol = dir.at("vol");
  make_dir(vol);
  make_dir(dir.at("sub"));
  std::string long_base(200, 'n');
  struct source {
    std::string arg;   // as given, relative to the run's directory
    std::string dest;  // on the volume; empty: not copied, with `refused`
    uint32_t size;
    std::string refused = "";  // the line that says why
  };
  const std::vector<source> sources = {
      {"sub/REPORT.TXT", "REPORT.TXT", 1000},
      {dir.at("sub/ABS.TXT"), "ABS.TXT", 1100},
      {"DATA\\BACK.TXT", "BACK.TXT", 1200},  // a host name holding a backslash
      // The colon does not separate.
      {"C:REPORT.TXT", "", 1300, "A:C:REPORT.TXT - file cannot be opened.\n"},
      {"sub/" + long_base, long_base, 1400},
      // A host name ending in a backslash leaves its copy no name: refused
      // before anything is written.
      {"TRAIL\\", "", 1500,
       "TRAIL\\ - its name ends in a separator, which leaves its copy no name.\n"},
  };
  for (const source& s : sources)
    write_file(s.arg[0] == '/' ? s.arg : dir.at(s.arg), make_bytes(s.size, s.size));
  // An existing longer destination is replaced; a read-only one is refused.
  write_file(dir.at("LONG.TXT"), make_bytes(900, 1));
  write_file(vol + "/LONG.TXT", make_bytes(5000, 2));
  write_file(dir.at("RO.TXT"), make_bytes(800, 3));
  write_file(vol + "/RO.TXT", "old");
  chmod((vol + "/RO.TXT").c_str(), 0444);

  run_options o = pako_run({"/M", "/L", dir.at("run.log")}, vol, "1440K");
  for (const source& s : sources) o.args.push_back(s.arg);
  o.args.insert(o.args.end(), {"LONG.TXT", "RO.TXT", "A:"});
  o.cwd = dir.path;
  run_result r = run_program(o);
  // The colon name and the read-only destination are not copied.
  ASSERT_EQ(r.status, 3) << r.out;
  EXPECT_EQ(r.err, "");

  for (const source& s : sources) {
    std::string path = s.arg[0] == '/' ? s.arg : dir.at(s.arg);
    if (s.dest.empty()) {
      EXPECT_NE(r.out.find(s.refused), std::string::npos) << r.out;
      EXPECT_TRUE(file_exists(path)) << "a skipped source stays under /M";
      EXPECT_EQ(r.out.find(" " + s.arg + " ("), std::string::npos) << "no copy begun: " << s.arg;
    } else {
      EXPECT_EQ(read_file(vol + "/" + s.dest), make_bytes(s.size, s.size)) << s.dest;
      EXPECT_FALSE(file_exists(path)) << "a copied source goes under /M: " << s.arg;
    }
  }
  EXPECT_EQ(read_file(vol + "/LONG.TXT"), make_bytes(900, 1));
  EXPECT_NE(r.out.find("A:RO.TXT - file cannot be opened.\n"), std::string::npos);
  EXPECT_EQ(read_file(vol + "/RO.TXT"), "old");
  EXPECT_TRUE(file_exists(dir.at("RO.TXT")));
  // Nothing but the message for a refused destination: no progress line,
  // no log line.
  EXPECT_EQ(r.out.find(" RO.TXT ("), std::string::npos);
  std::string logged = read_file(dir.at("run.log"));
  EXPECT_NE(logged.find("\nLONG.TXT (900 bytes)\n"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("RO.TXT ("), std::string::npos) << logged;
  EXPECT_EQ(logged.find("C:REPORT.TXT ("), std::string::npos) << logged;
  EXPECT_NE(logged.find("TRAIL\\ - its name ends in a separator"), std::string::npos) << logged;
  EXPECT_NE(r.out.find("  TRAIL\\: its name ends in a separator: its copy would have no name\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(list_dir(vol).size(), 6u) << "nothing else written";
  chmod((vol + "/RO.TXT").c_str(), 0644);
}

// Neither a copy made earlier in the run nor the source itself is emptied
// by a destination of the same name; both are refused like a destination
// that cannot be created, so /M keeps their sources.
TEST(Copy, NoCopyOrSourceIsReplacedByItself) {
  temp_dir dir;
  std::string vol = dir.at("vol");
  make_dir(vol);
  make_dir(dir.at("one"));
  make_dir(dir.at("two"));
  write_file(dir.at("one/same.dat"), make_bytes(3000, 1));
  write_file(dir.at("two/same.dat"), make_bytes(2000, 2));
  write_file(vol + "/here.dat", make_bytes(1000, 3));
  run_options o = pako_run({"/M", "/P", "one/same.dat", "two/same.dat", "A:\\here.dat", "A:"},
                           vol, "1440K");
  o.cwd = dir.path;
  // The second same.dat waits for the next volume: its name is the first
  // one's copy on this one.
  session s;
  session_start(&s, o);
  ASSERT_TRUE(session_expect(&s, "any other key to continue\n")) << s.out;
  ASSERT_EQ(rename(vol.c_str(), dir.at("first-vol").c_str()), 0);
  make_dir(vol);
  session_send(&s, "\n");
  ASSERT_EQ(session_finish(&s), 3) << s.out;
  EXPECT_EQ(read_file(dir.at("first-vol/same.dat")), make_bytes(3000, 1));
  EXPECT_EQ(read_file(vol + "/same.dat"), make_bytes(2000, 2));
  EXPECT_FALSE(file_exists(dir.at("one/same.dat")));
  EXPECT_FALSE(file_exists(dir.at("two/same.dat")));
  EXPECT_EQ(read_file(dir.at("first-vol/here.dat")), make_bytes(1000, 3));
  // The choice knows the name is taken there: no copy is even begun.
  EXPECT_EQ(s.out.find("name taken on this diskette"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("\nA:here.dat - file cannot be opened.\n"), std::string::npos) << s.out;
}

// A run in prompt mode that stops at the second diskette: "first" fills the
// 100K volume so far that "second" (recorded at 40,000 bytes) needs a new
// one. While the prompt waits, the test changes what it likes.
struct two_file_run {
  temp_dir dir;
  std::string vol = dir.at("vol");
  std::string first = dir.at("first");
  std::string second = dir.at("second");
  std::string log = dir.at("run.log");
  session s;

  explicit two_file_run(const std::string& flags = "/P") {
    make_dir(vol);
    write_file(first, make_bytes(80000, 1));
    write_file(second, make_bytes(40000, 2));
    run_options o = pako_run({"/L", log, second, first, "A:"}, vol, "100K");
    o.env.push_back({"PAKOCMD", flags});
    session_start(&s, o);
  }
  bool at_prompt() {
    return session_expect(&s, "Insert new diskette in drive A:\n") &&
           session_expect(&s, "any other key to continue\n");
  }
  // The user puts in an empty diskette.
  void fresh_volume() {
    remove_tree(vol);
    make_dir(vol);
  }
};

// The write-error prompt. Its two lines are awaited one by one: the reader
// may redraw its next chunk between them.
bool write_prompt(session* s) {
  return session_expect(s, "Error writing to file.\n") &&
         session_expect(s, "<A>bort <R>etry <I>gnore\n");
}

// Output with the progress redraws taken out.
std::string without_redraws(std::string text) {
  for (size_t pos; (pos = text.find('\r')) != std::string::npos;) {
    size_t n = 1;
    while (n < 11 && pos + n < text.size() && strchr(".rw", text[pos + n])) n++;
    text.erase(pos, n);
  }
  return text;
}

TEST(Copy, FullVolumeRetriedAfterSpaceIsFreed) {
  two_file_run run;
  ASSERT_TRUE(run.at_prompt()) << run.s.out;
  run.fresh_volume();
  write_file(run.vol + "/filler", make_bytes(51200, 9));  // leaves 51,200 free
  std::string grown = make_bytes(100000, 2);  // chunks of 40,000: the second fails
  write_file(run.second, grown);
  session_send(&run.s, "x");

  // Retrying a volume that is still full asks again, whatever the key but
  // A and I, Enter included.
  for (const char* key : {"x", "\n", "r"}) {
    ASSERT_TRUE(write_prompt(&run.s)) << run.s.out;
    session_send(&run.s, key);
  }
  ASSERT_TRUE(write_prompt(&run.s)) << run.s.out;
  remove_tree(run.vol + "/filler");
  session_send(&run.s, "R");
  EXPECT_EQ(session_finish(&run.s), 0) << run.s.out;
  EXPECT_EQ(run.s.err, "");
  EXPECT_EQ(read_file(run.vol + "/second"), grown) << "each byte stored once";
  EXPECT_EQ(run.s.out.find("Error writing", run.s.seen), std::string::npos);
  EXPECT_TRUE(run.s.out.ends_with("\rwwwwwwwwww" + std::string(kEndLine) +
                                  copied_line(2, 180000, 2)))
      << run.s.out;
}

// A source /M cannot remove stays, and the run says so: at once, with the
// reason, and in the list at the end; status 3. A read-only source (kept
// also for root), and one in a directory the user cannot write (as another
// user where the test runs as root, which could).
TEST(Copy, MoveSaysWhichSourcesItCouldNotRemove) {
  temp_dir dir;
  make_dir(dir.at("vol"));
  make_dir(dir.at("src"));
  make_dir(dir.at("locked"));
  make_dir(dir.at("logs"));
  write_file(dir.at("src/ro.dat"), make_bytes(3000, 1));
  chmod(dir.at("src/ro.dat").c_str(), 0444);
  write_file(dir.at("locked/in.dat"), make_bytes(2000, 2));
  write_file(dir.at("src/ok.dat"), make_bytes(1000, 3));
  chmod(dir.at("locked").c_str(), 0555);
  run_options o = pako_run({"/M", "/L", dir.at("logs/run.log"), "src/ro.dat", "locked/in.dat",
                            "src/ok.dat", "A:"},
                           dir.at("vol"), "1440K");
  o.cwd = dir.path;
  if (geteuid() == 0) {
    if (!can_act_as_other()) GTEST_SKIP() << "setpriv is not installed";
    chmod(dir.at("src").c_str(), 0777);
    chmod(dir.at("vol").c_str(), 0777);
    chmod(dir.at("logs").c_str(), 0777);
    chmod(dir.at("src/ok.dat").c_str(), 0666);
    ASSERT_EQ(chown(dir.at("src/ro.dat").c_str(), OTHER_UID, OTHER_UID), 0);
    as_user(&o, OTHER_UID, dir);
  }
  run_result r = run_program(o);
  EXPECT_EQ(r.status, 3) << r.out;
  const std::string said[] = {
      "src/ro.dat - could not be removed (it is read-only); source kept.\n",
      "locked/in.dat - could not be removed (Permission denied); source kept.\n",
      "2 sources not removed:\n"
      "  src/ro.dat: its copy is on the volume, but the source could not be removed: it is "
      "read-only\n"
      "  locked/in.dat: its copy is on the volume, but the source could not be removed: "
      "Permission denied\n"};
  const std::string log = read_file(dir.at("logs/run.log"));
  for (const std::string& line : said) {
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    EXPECT_NE(log.find(line), std::string::npos) << log;
  }
  EXPECT_TRUE(read_file(dir.at("src/ro.dat")) == make_bytes(3000, 1));
  EXPECT_TRUE(read_file(dir.at("locked/in.dat")) == make_bytes(2000, 2));
  EXPECT_FALSE(file_exists(dir.at("src/ok.dat")));
  EXPECT_EQ(list_dir(dir.at("vol")), (std::vector<std::string>{"in.dat", "ok.dat", "ro.dat"}));
  chmod(dir.at("locked").c_str(), 0755);
}

// A copy's permission bits are its source's less the umask, as cp makes
// them, never wider: a private file stays private on the volume, also where
// it replaces a file open to all. Where the test runs as root: another user
// pre-creates pay.txt 0666 in a shared folder, a run of root's replaces it
// under /M, and that user can neither read nor rewrite root's only copy.
TEST(Copy, PermissionsAreTheSourcesNeverWider) {
  temp_dir dir;
  const std::string vol = dir.at("vol");
  make_dir(vol);
  chmod(vol.c_str(), 01777);  // shared, as /tmp is
  write_file(dir.at("pay.txt"), "salaries\n");
  chmod(dir.at("pay.txt").c_str(), 0600);
  write_file(dir.at("open.txt"), "for all\n");
  chmod(dir.at("open.txt").c_str(), 0644);
  write_file(vol + "/pay.txt", "planted\n");
  chmod((vol + "/pay.txt").c_str(), 0666);
  const bool other = can_act_as_other();
  if (other) {
    ASSERT_EQ(chown((vol + "/pay.txt").c_str(), OTHER_UID, OTHER_UID), 0);
  }
  const mode_t mask = umask(022);
  umask(mask);
  run_options o = pako_run({"/M", dir.at("pay.txt"), dir.at("open.txt"), "A:"}, vol, "1440K");
  run_result r = run_program(o);
  EXPECT_EQ(r.status, 0) << r.out;
  struct stat st;
  ASSERT_EQ(stat((vol + "/pay.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600 & ~mask);
  EXPECT_EQ(st.st_uid, geteuid()) << "the copy is the run's, not the replaced file's owner's";
  ASSERT_EQ(stat((vol + "/open.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644 & ~mask);
  EXPECT_EQ(read_file(vol + "/pay.txt"), "salaries\n");
  if (!other) return;
  chmod(dir.path.c_str(), 0755);
  run_options as_other;
  as_other.program = "/usr/bin/setpriv";
  as_other.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                   "echo rewritten >> " + vol + "/pay.txt || cat " + vol + "/pay.txt"};
  run_result rewrite = run_program(as_other);
  EXPECT_NE(rewrite.status, 0) << rewrite.out;
  EXPECT_EQ(rewrite.out, "");
  EXPECT_EQ(read_file(vol + "/pay.txt"), "salaries\n");
}

TEST(Copy, IgnoredChunkKeepsTheSourceUnderMove) {
  two_file_run run("/P /M");
  ASSERT_TRUE(run.at_prompt()) << run.s.out;
  EXPECT_FALSE(file_exists(run.first)) << "copied, so moved";
  run.fresh_volume();
  write_file(run.vol + "/filler", make_bytes(51200, 9));
  std::string grown = make_bytes(100000, 2);
  write_file(run.second, grown);
  session_send(&run.s, "x");
  // The second chunk stores what fits and fails, the third stores nothing;
  // each is given up and the copy goes on to the end.
  ASSERT_TRUE(write_prompt(&run.s)) << run.s.out;
  session_send(&run.s, "i");
  ASSERT_TRUE(write_prompt(&run.s)) << run.s.out;
  session_send(&run.s, "I");
  EXPECT_EQ(session_finish(&run.s), 3) << run.s.out;
  EXPECT_EQ(run.s.err, "");
  // The reason is the system's.
  EXPECT_NE(run.s.out.find(std::string(kEndLine) + copied_line(1, 80000, 1) +
                           "1 file not copied:\n  " + run.second +
                           ": a write failed and was given up: No space left on device\n"),
            std::string::npos)
      << run.s.out;
  EXPECT_NE(run.s.out.find("\nA:second: No space left on device\nError writing to file.\n"),
            std::string::npos)
      << run.s.out;
  // A copy with a hole never takes the name, and leaves nothing behind.
  EXPECT_EQ(list_dir(run.vol), std::vector<std::string>{"filler"});
  EXPECT_EQ(read_file(run.second), grown) << "a skipped copy keeps its source";
}

TEST(Copy, AbortAtTheWritePromptEndsTheRun) {
  two_file_run run;
  ASSERT_TRUE(run.at_prompt()) << run.s.out;
  run.fresh_volume();
  write_file(run.vol + "/filler", make_bytes(51200, 9));
  write_file(run.second, make_bytes(100000, 2));
  session_send(&run.s, "x");
  ASSERT_TRUE(write_prompt(&run.s)) << run.s.out;
  session_send(&run.s, "a");
  EXPECT_EQ(session_finish(&run.s), 2);
  EXPECT_EQ(run.s.err, "");
  // The echoed key, then fatal's empty line, and what the run had done.
  std::string rest = without_redraws(run.s.out.substr(run.s.seen));
  const std::string account = copied_line(1, 80000, 1);
  EXPECT_TRUE(rest == "a\n" + account || rest == "A\n" + account) << rest;
}

// Under a file-size limit (RLIMIT_FSIZE) the write past it fails with EFBIG:
// a write error, answered at its prompt, not a process killed by SIGXFSZ
// with its half-made copy left on the volume.
TEST(Copy, FileSizeLimitIsAWriteError) {
  temp_dir dir;
  make_dir(dir.at("vol"));
  write_file(dir.at("big"), make_bytes(500000, 7));
  run_options o = pako_run({"--fsize=300000", bin_path("pako"), "/M", "big", "A:"},
                           dir.at("vol"), "1440K");
  o.program = "/usr/bin/prlimit";
  o.cwd = dir.path;
  running run;
  session& s = run.s;
  session_start(&s, o);
  // The reader may redraw the bar between the prompt's two lines.
  ASSERT_TRUE(session_expect(&s, "Error writing to file.\n")) << s.out;
  ASSERT_TRUE(session_expect(&s, "<A>bort <R>etry <I>gnore\n")) << s.out;
  session_send(&s, "i");
  EXPECT_NE(session_finish(&s), 128 + SIGXFSZ) << s.out;
  EXPECT_EQ(list_dir(dir.at("vol")), std::vector<std::string>{});
  EXPECT_EQ(read_file(dir.at("big")), make_bytes(500000, 7));
}

TEST(Copy, VanishedSourceEndsWith22AndIsNotLogged) {
  two_file_run run;
  ASSERT_TRUE(run.at_prompt()) << run.s.out;
  run.fresh_volume();
  ASSERT_EQ(unlink(run.second.c_str()), 0);
  session_send(&run.s, "x");
  EXPECT_EQ(session_finish(&run.s), 22);
  EXPECT_EQ(run.s.err, "");
  // The text's line, the reason, and what the run had done (not the 22
  // itself: it is not logged).
  const std::string account = copied_line(1, 80000, 1);
  EXPECT_TRUE(run.s.out.ends_with("copyfile: Cannot open " + run.second + " for input\n" +
                                  run.second + ": No such file or directory\n" + account))
      << run.s.out;
  const std::string medium = "Diskette in drive A: the folder " + run.vol + ", 102400 bytes\n";
  EXPECT_EQ(read_file(run.log), "120000 bytes in 2 files.\n" + medium + run.first +
                                    " (80000 bytes)\n"
                                    "---- Continuing on new diskette.. ---- \n" +
                                    medium + account);
  EXPECT_EQ(list_dir(run.vol), std::vector<std::string>{});
}

TEST(Copy, EmptiedSourceGivesAnEmptyDestination) {
  two_file_run run;
  ASSERT_TRUE(run.at_prompt()) << run.s.out;
  run.fresh_volume();
  write_file(run.second, "");
  session_send(&run.s, "x");
  EXPECT_EQ(session_finish(&run.s), 0) << run.s.out;
  EXPECT_EQ(run.s.err, "");
  // Start line, end line, nothing between.
  EXPECT_TRUE(run.s.out.ends_with(".......... " + run.second + " (40000 bytes)\r" +
                                  kEndLine + copied_line(2, 80000, 2)))
      << run.s.out;
  EXPECT_TRUE(file_exists(run.vol + "/second"));
  EXPECT_EQ(read_file(run.vol + "/second"), "");
}

TEST(Copy, GrownSourceIsCopiedToItsNewEnd) {
  two_file_run run;
  ASSERT_TRUE(run.at_prompt()) << run.s.out;
  run.fresh_volume();
  std::string grown = make_bytes(90000, 5);  // fits the fresh 100K volume
  write_file(run.second, grown);
  session_send(&run.s, "x");
  EXPECT_EQ(session_finish(&run.s), 0) << run.s.out;
  EXPECT_EQ(run.s.err, "");
  EXPECT_EQ(read_file(run.vol + "/second"), grown);
  // Read in requests of the recorded size: 40,000, 40,000, 10,000; the bar
  // is full after the first and never grows past ten cells.
  progress p = progress_of(run.s.out, run.second, 40000);
  ASSERT_TRUE(p.ended) << run.s.out;
  EXPECT_TRUE(redraws_fit(p.bars, {10, 10, 10})) << run.s.out;
}

}  // namespace
}  // namespace pako::test
