// A measurement that fails is an error, not an empty drive: runs with a
// real limit of open descriptors (RLIMIT_NOFILE) a few above and below
// what PAKO needs either do their work or end with status 2 and a message
// naming the file and the reason. None waits for ever, and none ends with
// status 0 having passed over a source it could not look at.
#include <errno.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/harness.h"

namespace pako::test {
namespace {

const std::string SHORT_OF_FILES = strerror(EMFILE);

// Under UndefinedBehaviorSanitizer, its check of a virtual call's object
// reads the process's memory map; with no descriptor left it reports a
// false "invalid vptr" and ends the process. Such a run says nothing of
// pako (other builds never print this).
bool sanitizer_false_report(const run_result& r) {
  return r.err.find("invalid vptr") != std::string::npos;
}

struct nofile_case {
  const char* name;
  std::vector<std::string> switches;
  bool watched;  // two volumes, the change watched (the operator changes them)
};

// Three 300,000-byte sources: one 1440K volume holds them all; a 700K one
// two, so that the third waits for a watched change.
struct fixture {
  temp_dir dir;
  std::string drive = dir.at("vol"), store = dir.at("store"), log = dir.at("run.log");
  std::vector<std::string> names = {"src/one", "src/two", "src/three"};
  fixture() {
    make_dir(dir.at("src"));
    make_dir(drive);
    for (size_t i = 0; i < names.size(); i++)
      write_file(dir.at(names[i]), make_bytes(300000, static_cast<uint32_t>(i + 1)));
  }
  // Whether every source has its whole copy on a volume (the drive's, or
  // one the operator moved into the store).
  bool all_copied() const {
    for (size_t i = 0; i < names.size(); i++) {
      std::string base = names[i].substr(4);
      std::string want = make_bytes(300000, static_cast<uint32_t>(i + 1));
      bool found = read_file(drive + "/" + base) == want;
      for (const std::string& v : list_dir(store))
        found |= read_file(store + "/" + v + "/" + base) == want;
      if (!found) return false;
    }
    return true;
  }
};

// The fewest descriptors with which the program runs at all (the loader,
// and a sanitizer's runtime where there is one, need their own; pako
// itself never writes to standard error): the limits tried begin there.
unsigned start_floor() {
  static const unsigned floor = [] {
    temp_dir t;
    for (unsigned limit = 3; limit < 64; limit++) {
      run_options o = pako_run({"A:"}, t.path, "1440K");
      o.open_files = limit;
    run_result r = run_program(o);
      if (r.status != 126 && r.status != 127 && !sanitizer_false_report(r)) return limit;
    }
    return 64u;
  }();
  return floor;
}

run_result run_limited(const fixture& f, const nofile_case& c, unsigned limit) {
  std::vector<std::string> args = c.switches;
  args.insert(args.end(), {"/L", f.log});
  args.insert(args.end(), f.names.begin(), f.names.end());
  args.push_back("A:");
  run_options o = pako_run(args, f.drive, c.watched ? "700K" : "1440K");
  o.cwd = f.dir.path;
  o.timeout_seconds = 30;
  if (!c.watched) {
    o.open_files = limit;
    return run_program(o);
  }
  // The operator keeps its own descriptors; only pako runs short.
  std::vector<std::string> inner = {"/usr/bin/prlimit", "--nofile=" + std::to_string(limit),
                                    bin_path("pako")};
  inner.insert(inner.end(), o.args.begin(), o.args.end());
  o.program = "pako_operator";
  o.args = {"--quiet", "--timeout", "25", "--drive", f.drive, "--store", f.store, "--"};
  o.args.insert(o.args.end(), inner.begin(), inner.end());
  return run_program(o);
}

// A run short of descriptors either works, every file copied, or ends
// with status 2 and a message that names what could not be looked at, and
// why (the log's own message, "cannot be opened", says no more).
void tally(const run_result& r, bool copied, const fixture& f, int* worked, int* ended) {
  if (r.status == 0) {
    ++*worked;
    EXPECT_TRUE(copied) << "status 0, sources passed over\n" << r.out;
    return;
  }
  ++*ended;
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_TRUE(r.out.find(": " + SHORT_OF_FILES) != std::string::npos ||
              r.out.find("Log file " + f.log + " cannot be opened") != std::string::npos)
      << r.out;
}

TEST(OpenFiles, ShortOfDescriptorsEndsTheRunOrWorks) {
  const nofile_case cases[] = {
      {"default", {}, false},
      {"move", {"/M"}, false},
      {"watched change", {}, true},
  };
  for (const nofile_case& c : cases) {
    int worked = 0, ended = 0;
    for (unsigned limit = start_floor(); limit <= start_floor() + 16; limit++) {
      SCOPED_TRACE(std::string(c.name) + ", at most " + std::to_string(limit) + " open");
      fixture f;
      run_result r = run_limited(f, c, limit);
      ASSERT_FALSE(r.timed_out) << r.out;
      // Through the operator pako inherits what it holds: with too few
      // left, prlimit cannot start pako at all (127).
      if (sanitizer_false_report(r) || (c.watched && r.status == 127)) continue;
      tally(r, f.all_copied(), f, &worked, &ended);
      if (r.status != 0) {
        EXPECT_EQ(r.out.find("0 bytes in 0 files."), std::string::npos) << r.out;
      }
    }
    // The range holds both: too few to run, and enough.
    EXPECT_GT(worked, 0) << c.name;
    EXPECT_GT(ended, 0) << c.name;
  }
}

// Copies waiting for the volume's commit unnamed each hold a descriptor:
// many more small files than the process may open go onto one volume, the
// group committed whenever its copies hold a quarter of them.
TEST(OpenFiles, ManyWaitingCopiesStayWithinTheDescriptors) {
  temp_dir dir;
  make_dir(dir.at("src"));
  make_dir(dir.at("vol"));
  std::vector<std::string> args;
  for (int i = 0; i < 200; i++) {
    args.push_back("src/f" + std::to_string(i));
    write_file(dir.at(args.back()), make_bytes(100 + i, static_cast<uint32_t>(i + 1)));
  }
  args.push_back("A:");
  run_options o = pako_run(args, dir.at("vol"), "1440K");
  o.cwd = dir.path;
  o.open_files = start_floor() + 24;
  run_result r = run_program(o);
  if (sanitizer_false_report(r)) GTEST_SKIP() << "sanitizer";
  EXPECT_EQ(r.status, 0) << r.out;
  for (int i = 0; i < 200; i++)
    ASSERT_EQ(read_file(dir.at("vol/f" + std::to_string(i))), make_bytes(100 + i, i + 1)) << i;
}

// The same onto a real mount point (a tmpfs): its measure goes through
// statvfs and the mount's own walk.
TEST(OpenFiles, ShortOfDescriptorsOnAMountPoint) {
  if (geteuid() != 0) GTEST_SKIP() << "a real mount needs root; not root here";
  int worked = 0, ended = 0;
  for (unsigned limit = start_floor(); limit <= start_floor() + 16; limit++) {
    SCOPED_TRACE("at most " + std::to_string(limit) + " open");
    fixture f;
    ASSERT_EQ(mount("tmpfs", f.drive.c_str(), "tmpfs", 0, "size=1440k"), 0) << strerror(errno);
    std::vector<std::string> args = {"/L", f.log};
    args.insert(args.end(), f.names.begin(), f.names.end());
    args.push_back("A:");
    run_options o;
    o.args = args;
    o.env = {{"PAKO_DRIVE_A", f.drive}};
    o.cwd = f.dir.path;
    o.timeout_seconds = 30;
    o.open_files = limit;
    run_result r = run_program(o);
    bool copied = f.all_copied();
    umount(f.drive.c_str());
    ASSERT_FALSE(r.timed_out) << r.out;
    if (sanitizer_false_report(r)) continue;
    tally(r, copied, f, &worked, &ended);
  }
  EXPECT_GT(worked, 0);
  EXPECT_GT(ended, 0);
}

}  // namespace
}  // namespace pako::test
