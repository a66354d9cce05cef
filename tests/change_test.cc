// Moving on to the next diskette, as a user sees it: the prompts, the key
// and the shell escape under /P, watching the drive otherwise, the log line
// per change, and whole sets spread over several folder volumes.
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/harness.h"
#include "support/session.h"

namespace pako::test {
namespace {

constexpr uint32_t CAPACITY = 100 * 1024;  // PAKO_DRIVE_A_SIZE=100K
constexpr uint32_t UNIT = 512;
const char kSize[] = "100K";
const char kContinue[] = "---- Continuing on new diskette.. ---- \n";
const char kRemoveInsert[] =
    "Remove diskette in drive A\nInsert new diskette in drive A\n";

std::string label() {
  utsname u;
  return uname(&u) == 0 ? u.sysname : "";
}

// The two prompt lines of /P.
std::string prompt() {
  return "Insert new diskette in drive A:\nHit <D> for " + label() +
         ", CTRL-C to abort, or any other key to continue\n";
}

std::string totals(const std::vector<uint32_t>& sizes) {
  uint64_t sum = 0;
  for (uint32_t s : sizes) sum += s;
  return std::to_string(sum) + " bytes in " + std::to_string(sizes.size()) + " files.\n";
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

std::string vol_name(size_t k) {
  char buf[32];
  snprintf(buf, sizeof buf, "vol-%02zu", k + 1);
  return buf;
}

// Best fit on folder volumes of CAPACITY: free = capacity - used in whole
// units; each step takes the largest pending file that fits (ties to the
// higher index); a nearly blank volume drops what can never fit. Returns
// the file indices of each volume in the order they are copied.
std::vector<std::vector<int>> best_fit(const std::vector<uint32_t>& sizes) {
  std::vector<bool> pending(sizes.size(), true);
  std::vector<std::vector<int>> volumes(1);
  uint32_t used = 0;
  for (;;) {
    uint32_t free = CAPACITY - used;
    int pick = -1;
    bool any = false, dropped = false;
    for (size_t i = 0; i < sizes.size(); i++) {
      if (!pending[i]) continue;
      if (used <= 1024 && sizes[i] > free) { pending[i] = false; dropped = true; continue; }
      any = true;
      if (sizes[i] <= free && (pick < 0 || sizes[i] >= sizes[pick])) pick = static_cast<int>(i);
    }
    if (pick < 0) {
      // Dropping the last files still costs a change.
      if (any || dropped) volumes.emplace_back();
      if (!any) break;
      used = 0;
      continue;
    }
    volumes.back().push_back(pick);
    used += (sizes[pick] + UNIT - 1) / UNIT * UNIT;
    pending[pick] = false;
  }
  return volumes;
}

// A set of source files and a drive A: in one temporary folder.
struct fixture {
  temp_dir dir;
  std::string drive = dir.at("drive");
  std::string log = dir.at("pako.log");
  std::vector<std::string> paths;
  std::vector<std::string> names;
  std::vector<uint32_t> sizes;

  explicit fixture(const std::vector<uint32_t>& file_sizes, bool make_drive = true) {
    make_dir(dir.at("files"));
    if (make_drive) make_dir(drive);
    sizes = file_sizes;
    for (size_t i = 0; i < sizes.size(); i++) {
      char name[32];
      snprintf(name, sizeof name, "F%02zu.DAT", i);
      names.push_back(name);
      paths.push_back(dir.at("files/") + name);
      write_file(paths.back(), make_bytes(sizes[i], static_cast<uint32_t>(i) + 1));
    }
  }
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"PAKO_DRIVE_A", drive}, {"PAKO_DRIVE_A_SIZE", kSize}};
  }
  // pako's arguments: the switches, the log, every file, the drive.
  std::vector<std::string> args(const std::vector<std::string>& switches) const {
    std::vector<std::string> a = switches;
    a.push_back("/L");
    a.push_back(log);
    a.insert(a.end(), paths.begin(), paths.end());
    a.push_back("A:");
    return a;
  }
  // The log's line for the volume taken.
  std::string medium() const {
    return "Diskette in drive A: the folder " + drive + ", " + std::to_string(CAPACITY) +
           " bytes\n";
  }
  // The log's line for a file.
  std::string file_line(int i) const {
    return paths[i] + " (" + std::to_string(sizes[i]) + " bytes)\n";
  }
  // The closing account of a run that copied these files onto `volumes`.
  std::string account(const std::vector<int>& files, size_t volumes) const {
    uint64_t bytes = 0;
    for (int i : files) bytes += sizes[i];
    if (files.empty()) return "Nothing copied.\n";
    return "Copied " + std::to_string(files.size()) + (files.size() == 1 ? " file (" : " files (") +
           std::to_string(bytes) + " bytes) onto " + std::to_string(volumes) +
           (volumes == 1 ? " diskette.\n" : " diskettes.\n");
  }
  // What the log holds after a complete run in this order of volumes: each
  // taken at start-up or after a change (first_continue: the first one
  // after a change too).
  std::string expected_log(const std::vector<std::vector<int>>& volumes,
                           bool first_continue = false) const {
    std::string s = totals(sizes);
    std::vector<int> all;
    size_t used = 0;
    for (size_t k = 0; k < volumes.size(); k++) {
      if (k > 0 || first_continue) s += kContinue;
      s += medium();
      for (int i : volumes[k]) {
        s += file_line(i);
        all.push_back(i);
      }
      used += !volumes[k].empty();
    }
    return s + account(all, used);
  }
  // The volume folder holds exactly these files of the set, byte for byte.
  void expect_volume(const std::string& folder, const std::vector<int>& files) const {
    std::vector<std::string> want;
    for (int i : files) want.push_back(names[i]);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(list_dir(folder), want) << folder;
    for (int i : files)
      EXPECT_TRUE(read_file(folder + "/" + names[i]) == read_file(paths[i]))
          << names[i] << " differs on " << folder;
  }
};

// Sizes for a set that needs several 100K volumes; two equal sizes make
// the tie visible in the order of the log.
std::vector<uint32_t> several_volumes_set() {
  std::vector<uint32_t> sizes;
  uint32_t x = 12345;
  for (int i = 0; i < 14; i++) {
    x = x * 1103515245u + 12345u;
    sizes.push_back(1500 + (x >> 8) % 58000);
  }
  sizes[9] = sizes[3];
  return sizes;
}

struct mode_case {
  const char* name;
  std::vector<std::string> switches;
  std::string change_text;  // what the console shows at each change
};

TEST(Change, WholeSetOverSeveralVolumesInBothModes) {
  const std::vector<mode_case> cases = {
      {"automatic", {}, kRemoveInsert},
      // The operator answers with Enter: echoed, then the step's own "\n".
      {"prompt", {"/P"}, prompt() + "\n\n"},
  };
  for (const mode_case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f(several_volumes_set());
    std::vector<std::vector<int>> plan = best_fit(f.sizes);
    ASSERT_GE(plan.size(), 3u);
    std::string store = f.dir.at("store");

    run_options o;
    o.program = "pako_operator";
    o.args = {"--quiet", "--timeout", "100", "--drive", f.drive, "--store", store,
              "--", bin_path("pako")};
    for (auto& a : f.args(c.switches)) o.args.push_back(a);
    o.env = f.env();
    run_result r = run_program(o);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");

    std::vector<std::string> want_volumes;
    for (size_t k = 0; k < plan.size(); k++) want_volumes.push_back(vol_name(k));
    ASSERT_EQ(list_dir(store), want_volumes);
    for (size_t k = 0; k < plan.size(); k++) f.expect_volume(store + "/" + vol_name(k), plan[k]);
    EXPECT_EQ(read_file(f.log), f.expected_log(plan));

    // One change between volumes, shown exactly, after the last file of
    // one volume and before the first of the next.
    EXPECT_NE(r.out.find(totals(f.sizes)), std::string::npos);
    EXPECT_EQ(count_of(r.out, c.change_text), plan.size() - 1);
    EXPECT_EQ(count_of(r.out, "Remove diskette"), c.switches.empty() ? plan.size() - 1 : 0);
    EXPECT_EQ(count_of(r.out, "Hit <D>"), c.switches.empty() ? 0 : plan.size() - 1);
    size_t at = 0;
    for (size_t k = 0; k < plan.size(); k++) {
      if (k > 0) {
        size_t change = r.out.find(c.change_text, at);
        ASSERT_NE(change, std::string::npos);
        at = change + c.change_text.size();
      }
      for (int i : plan[k]) {
        size_t line = r.out.find(" " + f.paths[i] + " (", at);
        EXPECT_NE(line, std::string::npos) << f.names[i] << " not on volume " << k + 1;
        size_t next = r.out.find(c.change_text, at);
        EXPECT_TRUE(next == std::string::npos || line < next)
            << f.names[i] << " copied after the change";
      }
    }
  }
}

// /P: D (either case) opens the shell and asks again; any other key goes
// on. A shell that cannot start brings the prompt back all the same.
TEST(Change, PromptKeyDRunsTheShellThenAsksAgain) {
  struct shell_case {
    const char* name;
    bool works;
    const char* key;
  };
  for (shell_case c : {shell_case{"script", true, "d"}, shell_case{"missing", false, "D"}}) {
    SCOPED_TRACE(c.name);
    fixture f({60000, 50000});
    std::string marker = f.dir.at("shell-ran");
    std::string shell = f.dir.at("shell.sh");
    write_file(shell, "#!/bin/sh\necho \"$@\" > '" + marker + "'\nexit 3\n");
    chmod(shell.c_str(), 0755);
    run_options o;
    o.args = f.args({"/P"});
    o.env = f.env();
    o.env.push_back({"SHELL", c.works ? shell : f.dir.at("no-such-shell")});

    session s;
    session_start(&s, o);
    ASSERT_TRUE(session_expect(&s, prompt())) << s.out;
    EXPECT_FALSE(file_exists(marker));
    session_send(&s, c.key);
    ASSERT_TRUE(session_expect(&s, c.key + std::string("\nType exit when ready\n"))) << s.out;
    ASSERT_TRUE(session_expect(&s, prompt())) << s.out;
    EXPECT_EQ(file_exists(marker), c.works);
    rename(f.drive.c_str(), f.dir.at("vol1").c_str());
    make_dir(f.drive);
    session_send(&s, "x");
    EXPECT_EQ(session_finish(&s), 0) << s.out;

    size_t first = s.out.find(prompt());
    ASSERT_NE(first, std::string::npos);
    const std::string seq = prompt() + c.key + "\nType exit when ready\n" + prompt() + "x\n";
    EXPECT_EQ(s.out.substr(first, seq.size()), seq);
    EXPECT_EQ(count_of(s.out, "Hit <D>"), 2u);
    f.expect_volume(f.dir.at("vol1"), {0});
    f.expect_volume(f.drive, {1});
    EXPECT_EQ(read_file(f.log), f.expected_log({{0}, {1}}));
  }
}

// /P does not look at the drive: an empty drive after the key fails the
// next probe, and another change is asked for.
TEST(Change, PromptWithTheDriveLeftEmptyAsksAgain) {
  fixture f({60000, 50000});
  run_options o;
  o.args = f.args({"/P"});
  o.env = f.env();
  session s;
  session_start(&s, o);
  ASSERT_TRUE(session_expect(&s, prompt())) << s.out;
  rename(f.drive.c_str(), f.dir.at("vol1").c_str());
  session_send(&s, "\n");
  ASSERT_TRUE(session_expect(&s, "\n\n" + prompt())) << s.out;
  make_dir(f.drive);
  session_send(&s, "\n");
  EXPECT_EQ(session_finish(&s), 0) << s.out;
  EXPECT_EQ(count_of(s.out, "Hit <D>"), 2u);
  f.expect_volume(f.dir.at("vol1"), {0});
  f.expect_volume(f.drive, {1});
  // Two changes, both logged; the empty drive names no medium.
  EXPECT_EQ(read_file(f.log), totals(f.sizes) + f.medium() + f.file_line(0) + kContinue +
                                  kContinue + f.medium() + f.file_line(1) +
                                  f.account({0, 1}, 2));
}

// Automatic detection with no diskette in the drive: both messages at once.
TEST(Change, AutomaticWithAnEmptyDriveAsksForInsertAtOnce) {
  fixture f({30000, 20000}, /*make_drive=*/false);
  run_options o;
  o.args = f.args({});
  o.env = f.env();
  session s;
  session_start(&s, o);
  // Said at start-up, naming the variable; then the run waits.
  ASSERT_TRUE(session_expect(&s, totals(f.sizes) + "Drive A: has no diskette yet: PAKO_DRIVE_A "
                                 "names the folder " + f.drive + ", which does not exist\n" +
                                 kRemoveInsert))
      << s.out;
  make_dir(f.drive);
  EXPECT_EQ(session_finish(&s), 0) << s.out;
  f.expect_volume(f.drive, {0, 1});
  EXPECT_EQ(read_file(f.log), totals(f.sizes) + "Drive A: has no diskette yet: PAKO_DRIVE_A "
                                "names the folder " + f.drive + ", which does not exist\n" +
                                f.expected_log({{0, 1}}, /*first_continue=*/true)
                                    .substr(totals(f.sizes).size()));
}

// The same folder taken out and put back counts as the new diskette: the
// change is logged and, as it is still full, another one is asked for.
TEST(Change, AutomaticTakesTheSameVolumeBack) {
  fixture f({60000, 55000, 50000});
  run_options o;
  o.args = f.args({});
  o.env = f.env();
  session s;
  session_start(&s, o);
  std::string aside = f.dir.at("aside");
  for (int round = 0; round < 2; round++) {
    ASSERT_TRUE(session_expect(&s, "Remove diskette in drive A\n")) << s.out;
    rename(f.drive.c_str(), aside.c_str());
    ASSERT_TRUE(session_expect(&s, "Insert new diskette in drive A\n")) << s.out;
    if (round == 0) {
      rename(aside.c_str(), f.drive.c_str());  // the same one again
    } else {
      make_dir(f.drive);
    }
  }
  ASSERT_TRUE(session_expect(&s, "Remove diskette in drive A\n")) << s.out;
  rename(f.drive.c_str(), f.dir.at("vol2").c_str());
  ASSERT_TRUE(session_expect(&s, "Insert new diskette in drive A\n")) << s.out;
  make_dir(f.drive);
  EXPECT_EQ(session_finish(&s), 0) << s.out;
  EXPECT_EQ(count_of(s.out, kRemoveInsert), 3u);
  f.expect_volume(aside, {0});
  f.expect_volume(f.dir.at("vol2"), {1});
  f.expect_volume(f.drive, {2});
  EXPECT_EQ(read_file(f.log), totals(f.sizes) + f.medium() + f.file_line(0) + kContinue +
                                  f.medium() + kContinue + f.medium() + f.file_line(1) +
                                  kContinue + f.medium() + f.file_line(2) +
                                  f.account({0, 1, 2}, 3));
}

// The folder going and the fresh one appearing are followed whether the
// parent directory's notes work or not: without them (or without poll),
// the looks at the drive on a timer see the change.
TEST(Change, AutomaticFollowsTheFolderWithAndWithoutNotes) {
  const char* const kFaults[] = {"", "inotify_init1@1+=EMFILE", "inotify_add_watch@1+=ENOSPC",
                                 "poll@1+=EINTR"};
  for (const char* faults : kFaults) {
    SCOPED_TRACE(faults);
    fixture f({60000, 55000});
    run_options o;
    o.program = "pako_faulty";
    o.args = f.args({});
    o.env = f.env();
    o.env.push_back({"PAKO_FAULTS", faults});
    session s;
    session_start(&s, o);
    ASSERT_TRUE(session_expect(&s, "Remove diskette in drive A\n")) << s.out;
    rename(f.drive.c_str(), f.dir.at("vol1").c_str());
    ASSERT_TRUE(session_expect(&s, "Insert new diskette in drive A\n")) << s.out;
    make_dir(f.drive);
    EXPECT_EQ(session_finish(&s), 0) << s.out;
    EXPECT_EQ(count_of(s.out, kRemoveInsert), 1u);
    f.expect_volume(f.dir.at("vol1"), {0});
    f.expect_volume(f.drive, {1});
    EXPECT_EQ(read_file(f.log), f.expected_log({{0}, {1}}));
  }
}

// Nobody at the keyboard: the run ends with a message instead of waiting.
TEST(Change, EndOfInputAtThePromptEndsTheRun) {
  fixture f({60000, 50000});
  run_options o;
  o.args = f.args({"/P"});
  o.env = f.env();
  run_result r = run_program(o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 2);
  const std::string message = "End of keyboard input: no key to answer the prompt";
  size_t at = r.out.find(prompt());
  ASSERT_NE(at, std::string::npos) << r.out;
  // The message, then what the run had done.
  EXPECT_EQ(r.out.substr(at + prompt().size()), message + "\n" + f.account({0}, 1));
  EXPECT_EQ(read_file(f.log), totals(f.sizes) + f.medium() + f.file_line(0) + message + "\n" +
                                  f.account({0}, 1));
  f.expect_volume(f.drive, {0});
}

// /W: the diskette in the drive at start-up is logged and wiped without a
// change; each new one is wiped after its change is logged.
TEST(Change, WipeFollowsTheLogLineAtStartAndAfterEachChange) {
  fixture f({60000, 50000});
  write_file(f.drive + "/OLD.TXT", "old");
  run_options o;
  o.args = f.args({"/W"});
  o.env = f.env();
  session s;
  session_start(&s, o);
  ASSERT_TRUE(session_expect(&s, totals(f.sizes) + "Deleting all files on A:\n")) << s.out;
  ASSERT_TRUE(session_expect(&s, "Remove diskette in drive A\n")) << s.out;
  rename(f.drive.c_str(), f.dir.at("vol1").c_str());
  ASSERT_TRUE(session_expect(&s, "Insert new diskette in drive A\n")) << s.out;
  // The next volume arrives with a file on it, all at once.
  std::string next = f.dir.at("next");
  make_dir(next);
  write_file(next + "/JUNK.TXT", "junk");
  rename(next.c_str(), f.drive.c_str());
  ASSERT_TRUE(session_expect(&s, "Deleting all files on A:\n")) << s.out;
  EXPECT_EQ(session_finish(&s), 0) << s.out;
  f.expect_volume(f.dir.at("vol1"), {0});
  f.expect_volume(f.drive, {1});
  EXPECT_EQ(read_file(f.log), f.expected_log({{0}, {1}}, /*first_continue=*/true));
}

TEST(Change, WipeAtStartWithNoFilesLogsTheContinuation) {
  fixture f({});
  write_file(f.drive + "/OLD.TXT", "old");
  run_options o;
  o.args = f.args({"/W"});
  o.env = f.env();
  run_result r = run_program(o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1),
            "0 bytes in 0 files.\nDeleting all files on A:\nNothing copied.\n");
  EXPECT_EQ(read_file(f.log), std::string("0 bytes in 0 files.\n") + kContinue + f.medium() +
                                  "Nothing copied.\n");
  EXPECT_EQ(list_dir(f.drive), std::vector<std::string>{});
}

}  // namespace
}  // namespace pako::test
