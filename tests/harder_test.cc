// Try-harder runs (/H) end to end: the blank first diskette, the planned
// arrangement copied volume by volume, and blank diskettes after a change.
#include <stdio.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/harness.h"
#include "support/session.h"

namespace pako::test {
namespace {

// Sources in src/, the volume of drive A: at drive/ (a folder volume).
struct harder_fixture : testing::Test {
  temp_dir dir;
  std::string src = dir.at("src");
  std::string drive = dir.at("drive");
  std::map<std::string, std::string> files;  // name -> contents

  void SetUp() override {
    make_dir(src);
    make_dir(drive);
  }

  void source(const std::string& name, size_t size) {
    files[name] = make_bytes(size, static_cast<uint32_t>(files.size() + 1));
    write_file(src + "/" + name, files[name]);
  }

  run_options pako(std::vector<std::string> args, const std::string& size) {
    run_options o;
    o.args = std::move(args);
    o.env = {{"PAKO_DRIVE_A", drive}, {"PAKO_DRIVE_A_SIZE", size}};
    o.cwd = src;
    o.timeout_seconds = 60;
    return o;
  }

  // Every source stands whole on exactly one of the volumes below store.
  void expect_each_file_once(const std::string& store,
                             const std::vector<std::string>& volumes) {
    std::map<std::string, int> seen;
    for (const std::string& v : volumes)
      for (const std::string& name : list_dir(store + "/" + v)) {
        seen[name]++;
        EXPECT_EQ(read_file(store + "/" + v + "/" + name), files[name]) << name;
      }
    EXPECT_EQ(seen.size(), files.size());
    for (auto& [name, count] : seen) EXPECT_EQ(count, 1) << name;
  }
};

TEST_F(harder_fixture, NonBlankFirstDisketteEndsTheRun) {
  source("a", 1000);
  write_file(drive + "/old", make_bytes(2048, 9));  // 4 units in use
  run_result r = run_program(pako({"/H", "1", "a", "A:"}, "10K"));
  EXPECT_EQ(r.status, 2);
  const std::string tail = "/H option requires blank diskettes.\nNothing copied.\n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  EXPECT_EQ(r.out.find("Theoretic minimum"), std::string::npos);
  EXPECT_EQ(list_dir(drive), std::vector<std::string>{"old"});
}

// Capacity 10240; a (6144) and b (4096) fill diskette 1 exactly, d and c
// (5120 each, the higher index first) diskette 2; big cannot fit at all. The
// default packing meets the minimum, so the plan is fixed.
TEST_F(harder_fixture, PromptedRunFollowsThePlanAndWantsBlankDiskettes) {
  source("a", 6144);
  source("b", 4096);
  source("big", 12000);
  source("c", 5120);
  source("d", 5120);
  session s;
  session_start(&s, pako({"/P", "/H", "1", "a", "b", "big", "c", "d", "A:"}, "10K"));
  ASSERT_TRUE(session_expect(&s,
                             "File big is 12000 bytes long; thus cannot fit.\n"
                             "Theoretic minimum number of diskettes is 2\n"
                             "Trying for 1 seconds to find the best arrangement..\n"
                             "Best so far is 2 disks\n"))
      << s.out;
  ASSERT_TRUE(session_expect(&s, "Insert new diskette in drive A:\n")) << s.out;
  std::string first = s.out.substr(s.seen);
  EXPECT_EQ(list_dir(drive), (std::vector<std::string>{"a", "b"}));

  // A volume with something on it is refused, and asked for again.
  std::string volume1 = dir.at("volume1");
  ASSERT_EQ(rename(drive.c_str(), volume1.c_str()), 0);
  make_dir(drive);
  write_file(drive + "/junk", make_bytes(1536, 7));
  session_send(&s, "x");
  ASSERT_TRUE(session_expect(&s, "/H requires blank diskettes.\n"
                                 "Insert new diskette in drive A:\n"))
      << s.out;
  // Blank by the flag (one unit in use) but holding less than its share
  // of the plan, diskette 2, which fills it to the last unit.
  remove_tree(drive + "/junk");
  write_file(drive + "/junk", make_bytes(100, 7));
  session_send(&s, "x");
  ASSERT_TRUE(session_expect(&s, "The diskette in drive A: holds 9728 bytes; its share of the "
                                 "plan takes 10240.\n"
                                 "Insert new diskette in drive A:\n"))
      << s.out;
  remove_tree(drive + "/junk");
  session_send(&s, "x");
  EXPECT_EQ(session_finish(&s), 0) << s.out;

  EXPECT_EQ(list_dir(volume1), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(list_dir(drive), (std::vector<std::string>{"c", "d"}));
  for (const char* name : {"a", "b"})
    EXPECT_EQ(read_file(volume1 + "/" + name), files[name]) << name;
  for (const char* name : {"c", "d"})
    EXPECT_EQ(read_file(drive + "/" + name), files[name]) << name;
  // Plan order: d before c on diskette 2; one change only.
  std::string rest = s.out.substr(s.seen);
  EXPECT_LT(rest.find(" d ("), rest.find(" c ("));
  EXPECT_EQ(rest.find("Insert new diskette"), std::string::npos);
  EXPECT_EQ(s.out.find(" big ("), std::string::npos) << "the dropped file is never copied";
  EXPECT_TRUE(s.out.ends_with("Copied 4 files (20480 bytes) onto 2 diskettes.\n"
                              "Passed over 1 name:\n  larger than a whole diskette:\n    big\n"))
      << s.out;
  EXPECT_TRUE(file_exists(src + "/big"));
}

// The value of /H is the next argument, which is then examined again as a
// file name; the seconds read last win. Everything fits on one diskette, so
// each search stops at once and shows the budget it was given.
TEST_F(harder_fixture, SecondsFromEitherSource) {
  source("a", 100);
  source("b", 200);
  source("7", 300);  // a number that is also a file
  struct {
    std::vector<std::string> args;
    const char* env;
    const char* totals;
    int seconds;
  } cases[] = {
      {{"/H", "30", "a", "b"}, "", "300 bytes in 2 files.\n", 30},
      {{"/H", "a", "b"}, "", "300 bytes in 2 files.\n", 15},
      {{"/H", "7", "a"}, "", "400 bytes in 2 files.\n", 7},
      {{"/H", "0", "a"}, "", "100 bytes in 1 files.\n", 15},
      {{"/H", "-5", "a"}, "", "100 bytes in 1 files.\n", 15},
      {{"/H", "5", "a"}, "H20", "100 bytes in 1 files.\n", 5},
      {{"a"}, "H 20", "100 bytes in 1 files.\n", 20},
  };
  for (auto& c : cases) {
    remove_tree(drive);
    make_dir(drive);
    std::vector<std::string> args = c.args;
    args.push_back("A:");
    run_options o = pako(args, "10K");
    o.env.push_back({"PAKOCMD", c.env});
    run_result r = run_program(o);
    std::string what = args[1] + " " + c.env;
    EXPECT_EQ(r.status, 0) << what << r.out;
    // Nothing between: a number that names no file is passed over silently.
    EXPECT_NE(r.out.find(c.totals + std::string("Theoretic minimum number of diskettes is 1\n"
                                                 "Trying for ") +
                         std::to_string(c.seconds) +
                         " seconds to find the best arrangement..\n"
                         "Best so far is 1 disks\n"),
              std::string::npos)
        << what << r.out;
  }
}

// Runs /H under the operator, which changes volumes automatically; the
// volumes end up in store/ in order.
run_result operated(harder_fixture& f, const std::vector<size_t>& sizes,
                    const std::string& volume_size, const std::string& store) {
  std::vector<std::string> args = {"/H", "1"};
  for (size_t i = 0; i < sizes.size(); i++) {
    std::string name = "f" + std::to_string(i);
    f.source(name, sizes[i]);
    args.push_back(name);
  }
  args.push_back("A:");
  run_options o = f.pako({}, volume_size);
  o.program = "pako_operator";
  o.args = {"--drive", f.drive, "--store", store, "--quiet", "--timeout", "50",
            "--", bin_path("pako")};
  o.args.insert(o.args.end(), args.begin(), args.end());
  return run_program(o);
}

// Best fit needs 3 volumes of 20 units for 11, 4, 7, 4, 12 and 2 units
// (12+7, 11+4+4, 2); the random trials find 12+4+4 and 11+7+2.
TEST_F(harder_fixture, OperatedRunCopiesTheBetterRandomPlan) {
  std::string store = dir.at("store");
  run_result r = operated(*this, {11 * 512, 4 * 512, 7 * 512, 4 * 512, 12 * 512, 2 * 512},
                          "10K", store);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Theoretic minimum number of diskettes is 2\n"
                       "Trying for 1 seconds to find the best arrangement..\n"
                       "Best so far is 3 disks\n"
                       "Best so far is 2 disks\n"),
            std::string::npos)
      << r.out;
  std::vector<std::string> volumes = list_dir(store);
  ASSERT_EQ(volumes.size(), 2u);
  std::vector<std::vector<std::string>> held;
  for (const std::string& v : volumes) {
    held.push_back(list_dir(store + "/" + v));
    for (const std::string& name : held.back())
      EXPECT_EQ(read_file(store + "/" + v + "/" + name), files[name]) << name;
  }
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, (std::vector<std::vector<std::string>>{{"f0", "f2", "f5"},
                                                          {"f1", "f3", "f4"}}));
}

// Ten files over half a volume: at least 10 volumes against a minimum of 8
// (a bound the search proves at once). Every file lands on exactly one
// volume, intact, on as many volumes as the last "Best so far" says.
TEST_F(harder_fixture, OperatedRunAfterAFullBudgetCopiesEveryFile) {
  std::string store = dir.at("store");
  run_result r = operated(*this,
                          {14336, 512, 13312, 12288, 1536, 11264, 10240, 2048,
                           9216, 15360, 2560, 9728, 8704, 3072, 8704},
                          "16K", store);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Theoretic minimum number of diskettes is 8\n"), std::string::npos)
      << r.out;
  size_t at = r.out.rfind("Best so far is ");
  ASSERT_NE(at, std::string::npos) << r.out;
  int planned = std::stoi(r.out.substr(at + 15));
  EXPECT_EQ(planned, 10);
  std::vector<std::string> volumes = list_dir(store);
  EXPECT_EQ(static_cast<int>(volumes.size()), planned) << r.out;

  expect_each_file_once(store, volumes);
}

// 400 files of 1 to 20 KB, sizes not multiples of 512, onto 1440K folder
// volumes: the volume rounds every file up to whole units, and so must the
// plan, or the first volume overflows. The minimum counts the units too.
TEST_F(harder_fixture, ManySmallFilesFitAsPlanned) {
  std::string store = dir.at("store");
  std::mt19937 gen(4);  // a set whose units need one volume more than its bytes
  std::uniform_int_distribution<size_t> size(1024, 20480);
  std::vector<size_t> sizes(400);
  uint64_t units = 0, bytes = 0;
  for (size_t& s : sizes) {
    s = size(gen);
    units += (s + 511) / 512;
    bytes += s;
  }
  const uint64_t capacity = 1474560 / 512;
  ASSERT_GT((units + capacity - 1) / capacity, (bytes + 1474559) / 1474560)
      << "a set where the units change the minimum";
  run_result r = operated(*this, sizes, "1440K", store);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("Error writing"), std::string::npos) << r.out;
  std::string minimum = "Theoretic minimum number of diskettes is " +
                        std::to_string((units + capacity - 1) / capacity) + "\n";
  EXPECT_NE(r.out.find(minimum), std::string::npos) << r.out;
  size_t at = r.out.rfind("Best so far is ");
  ASSERT_NE(at, std::string::npos) << r.out;
  int planned = std::stoi(r.out.substr(at + 15));

  std::vector<std::string> volumes = list_dir(store);
  EXPECT_EQ(static_cast<int>(volumes.size()), planned) << r.out;
  expect_each_file_once(store, volumes);
}

}  // namespace
}  // namespace pako::test
