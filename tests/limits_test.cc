// Past the diskette-era limits, as a user sets them: PAKO_MAX_FILE_SIZE and
// PAKO_MAX_FILES from the environment, files of tens of megabytes onto
// 100M folder volumes, and one file past 2 GiB onto a 3G volume.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "support/harness.h"

namespace pako::test {
namespace {

constexpr uint64_t MIB = 1048576;
constexpr uint64_t UNIT = 512;

using env_list = std::vector<std::pair<std::string, std::string>>;

// A source of `size` bytes that costs the disk almost nothing: a hole with
// islands of seeded bytes at the start, across a 64 KiB chunk boundary, in
// the middle and at the very end, so a copy that drops, repeats or shifts a
// chunk shows.
void write_sparse(const std::string& path, uint64_t size, uint32_t seed) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  const uint64_t island = 3000;
  uint64_t at[] = {0, 65536 - 1000, size / 2, size - island};
  for (int k = 0; k < 4; k++) {
    if (at[k] + island > size) continue;
    std::string bytes = make_bytes(island, seed * 4 + k);
    ASSERT_EQ(pwrite(fd, bytes.data(), island, static_cast<off_t>(at[k])),
              static_cast<ssize_t>(island));
  }
  close(fd);
}

// Compares two files byte for byte, a megabyte at a time.
bool same_bytes(const std::string& a, const std::string& b) {
  FILE* fa = fopen(a.c_str(), "rb");
  FILE* fb = fopen(b.c_str(), "rb");
  bool same = fa && fb;
  std::vector<char> x(MIB), y(MIB);
  while (same) {
    size_t na = fread(x.data(), 1, x.size(), fa);
    size_t nb = fread(y.data(), 1, y.size(), fb);
    same = na == nb && std::equal(x.begin(), x.begin() + na, y.begin());
    if (na == 0) break;
  }
  if (fa) fclose(fa);
  if (fb) fclose(fb);
  return same;
}

std::string totals(uint64_t bytes, size_t files) {
  return std::to_string(bytes) + " bytes in " + std::to_string(files) + " files.\n";
}

// pako with no operator: sources in files/, drive A: a folder volume.
struct limits_fixture : testing::Test {
  temp_dir dir;
  std::string files = dir.at("files");
  std::string drive = dir.at("drive");

  void SetUp() override {
    make_dir(files);
    make_dir(drive);
  }

  std::string source(const std::string& name, size_t size) {
    std::string path = files + "/" + name;
    write_file(path, make_bytes(size, static_cast<uint32_t>(size)));
    return path;
  }

  run_result pako(const env_list& limits, const std::vector<std::string>& paths,
                  const std::string& size = "10M") {
    run_options o;
    o.args = paths;
    o.args.push_back("A:");
    o.env = {{"PAKO_DRIVE_A", drive}, {"PAKO_DRIVE_A_SIZE", size}};
    o.env.insert(o.env.end(), limits.begin(), limits.end());
    o.input = "";
    o.timeout_seconds = 60;
    return run_program(o);
  }
};

TEST_F(limits_fixture, BadValuesEndTheRunBeforeAnythingIsCopied) {
  struct bad {
    const char* variable;
    const char* value;
  } cases[] = {
      {"PAKO_MAX_FILE_SIZE", "0"},     {"PAKO_MAX_FILE_SIZE", "0G"},
      {"PAKO_MAX_FILE_SIZE", "-1"},    {"PAKO_MAX_FILE_SIZE", "4GB"},
      {"PAKO_MAX_FILE_SIZE", "4X"},    {"PAKO_MAX_FILE_SIZE", " 4G"},
      {"PAKO_MAX_FILE_SIZE", "4G "},   {"PAKO_MAX_FILE_SIZE", "1.5G"},
      {"PAKO_MAX_FILE_SIZE", "G"},     {"PAKO_MAX_FILE_SIZE", "8388608T"},
      {"PAKO_MAX_FILE_SIZE", "99999999999999999999"},
      {"PAKO_MAX_FILES", "0"},         {"PAKO_MAX_FILES", "-5"},
      {"PAKO_MAX_FILES", "10K"},       {"PAKO_MAX_FILES", "1e6"},
      {"PAKO_MAX_FILES", "many"},      {"PAKO_MAX_FILES", "+7"},
      {"PAKO_MAX_FILES", "2147483648"},
  };
  std::string a = source("a.bin", 1000);
  for (const bad& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    run_result r = pako({{c.variable, c.value}}, {a});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find(std::string(c.variable) + " is no "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("bytes in"), std::string::npos) << "ran on: " << r.out;
    EXPECT_TRUE(list_dir(drive).empty());
  }
}

TEST_F(limits_fixture, FileSizeLimitAdmitsUpToItsValue) {
  struct good {
    const char* value;        // nullptr: unset
    uint64_t limit;
  } cases[] = {
      {nullptr, 3500000}, {"", 3500000},    {"3500000", 3500000},
      {"4096", 4096},     {"4K", 4096},     {"4k", 4096},
      {"5M", 5 * MIB},    {"1G", 1ull << 30}, {"1t", 1ull << 40},
  };
  // Sizes around each limit that matters here; the larger ones are sparse.
  std::vector<uint64_t> sizes = {4095, 4096, 4097, 3500000, 3500001, 5 * MIB, 5 * MIB + 1};
  std::vector<std::string> paths;
  for (uint64_t s : sizes) {
    paths.push_back(files + "/f" + std::to_string(s));
    write_sparse(paths.back(), s, static_cast<uint32_t>(s));
  }
  for (const good& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    env_list env;
    if (c.value) env.push_back({"PAKO_MAX_FILE_SIZE", c.value});
    uint64_t bytes = 0;
    size_t admitted = 0;
    for (uint64_t s : sizes)
      if (s <= c.limit) bytes += s, admitted++;
    remove_tree(drive);
    make_dir(drive);
    run_result r = pako(env, paths, "40M");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(totals(bytes, admitted)), std::string::npos) << r.out;
    EXPECT_EQ(list_dir(drive).size(), admitted);
  }
}

TEST_F(limits_fixture, FileCountLimitIsTheMostInOneRun) {
  std::vector<std::string> three = {source("a", 10), source("b", 20), source("c", 30)};
  run_result r = pako({{"PAKO_MAX_FILES", "2"}}, three);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("Too many files: at most 2 can be copied in one run"),
            std::string::npos) << r.out;
  EXPECT_TRUE(list_dir(drive).empty());

  r = pako({{"PAKO_MAX_FILES", "3"}}, three);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(totals(60, 3)), std::string::npos) << r.out;
  EXPECT_EQ(list_dir(drive), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(limits_fixture, TensOfMegabytesOntoHundredMegabyteVolumes) {
  // Best fit with whole units on 100M volumes: 70M+ fills the first with
  // 20M and 9M, the second takes 50M and 35M, the third 16M; 130M fits no
  // volume and is dropped on the first blank one.
  struct file {
    const char* name;
    uint64_t size;
    int volume;  // 0: dropped
  } set[] = {
      {"big.img", 70 * MIB + 4321, 1},  {"mid.img", 50 * MIB + 7, 2},
      {"odd.img", 35 * MIB + 65535, 2}, {"ten.img", 20 * MIB + 1, 1},
      {"nine.img", 9 * MIB, 1},         {"sixteen.img", 16 * MIB + 100, 3},
      {"huge.img", 130 * MIB, 0},
  };
  std::string store = dir.at("store");
  run_options o;
  o.program = "pako_operator";
  o.args = {"--quiet", "--timeout", "100", "--drive", drive, "--store", store,
            "--", bin_path("pako")};
  uint64_t bytes = 0;
  for (size_t i = 0; i < std::size(set); i++) {
    std::string path = files + "/" + set[i].name;
    write_sparse(path, set[i].size, static_cast<uint32_t>(i + 1));
    o.args.push_back(path);
    bytes += set[i].size;
  }
  o.args.push_back("A:");
  o.env = {{"PAKO_DRIVE_A", drive}, {"PAKO_DRIVE_A_SIZE", "100M"},
           {"PAKO_MAX_FILE_SIZE", "1G"}};
  run_result r = run_program(o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(totals(bytes, std::size(set))), std::string::npos);
  EXPECT_NE(r.out.find(files + "/huge.img is larger than your diskette size - skipping\n"),
            std::string::npos);

  ASSERT_EQ(list_dir(store), (std::vector<std::string>{"vol-01", "vol-02", "vol-03"}));
  for (int v = 1; v <= 3; v++) {
    std::string vol = store + "/vol-0" + std::to_string(v);
    std::vector<std::string> want;
    uint64_t used = 0;
    for (const file& f : set)
      if (f.volume == v) want.push_back(f.name), used += (f.size + UNIT - 1) / UNIT * UNIT;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(list_dir(vol), want) << vol;
    EXPECT_LE(used, 100 * MIB);
    for (const std::string& name : want)
      EXPECT_TRUE(same_bytes(vol + "/" + name, files + "/" + name)) << vol << "/" << name;
  }
  // Each per-file line carries the whole 64-bit-safe count.
  EXPECT_NE(r.out.find(files + "/big.img (" + std::to_string(70 * MIB + 4321) + " bytes)"),
            std::string::npos);
}

TEST_F(limits_fixture, RaisedFileCountChoosesAsTheDefaultDoes) {
  // A raised PAKO_MAX_FILES chooses through an index instead of a scan: the
  // same set, with ties and files too large for a volume, must come out the
  // same, line by line and volume by volume.
  std::vector<std::string> paths;
  uint32_t x = 77;
  for (int i = 0; i < 60; i++) {
    x = x * 1103515245u + 12345u;
    size_t size = i % 7 == 3 ? 20000 : i % 11 == 5 ? 150000 : 500 + (x >> 8) % 30000;
    paths.push_back(source("f" + std::to_string(100 + i), size));
  }
  std::vector<std::string> outputs, layouts;
  for (const char* limit : {"", "100000"}) {
    SCOPED_TRACE(std::string("PAKO_MAX_FILES=") + limit);
    std::string store = dir.at(std::string("store") + limit);
    remove_tree(drive);
    make_dir(drive);
    run_options o;
    o.program = "pako_operator";
    o.args = {"--quiet", "--timeout", "60", "--drive", drive, "--store", store,
              "--", bin_path("pako")};
    o.args.insert(o.args.end(), paths.begin(), paths.end());
    o.args.push_back("A:");
    o.env = {{"PAKO_DRIVE_A", drive}, {"PAKO_DRIVE_A_SIZE", "100K"},
             {"PAKO_MAX_FILES", limit}};
    run_result r = run_program(o);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    outputs.push_back(r.out);
    std::string layout;
    for (auto& v : list_dir(store))
      for (auto& name : list_dir(store + "/" + v)) {
        layout += v + "/" + name + "\n";
        EXPECT_EQ(read_file(store + "/" + v + "/" + name), read_file(files + "/" + name));
      }
    layouts.push_back(layout);
  }
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_EQ(layouts[0], layouts[1]);
  EXPECT_NE(outputs[0].find("is larger than your diskette size - skipping"), std::string::npos);
  EXPECT_NE(layouts[0].find("vol-03/"), std::string::npos);
}

TEST_F(limits_fixture, TryHarderPlansDiscSizedVolumes) {
  // A DVD-sized folder volume: its 4482M count in full in the plan (cut to
  // 32 bits they would be 386M, too small for the 500M file).
  std::string huge = files + "/huge.iso", mid = files + "/mid.img";
  write_sparse(huge, 5ull << 30, 1);
  write_sparse(mid, 500 * MIB + 3, 2);
  std::vector<std::string> paths = {huge, mid, source("a.txt", 1000), source("b.txt", 70000)};
  run_options o;
  o.args = {"/H", "1"};
  o.args.insert(o.args.end(), paths.begin(), paths.end());
  o.args.push_back("D:");
  o.env = {{"PAKO_DRIVE_D", drive}, {"PAKO_DRIVE_D_SIZE", "4482M"},
           {"PAKO_MAX_FILE_SIZE", "8G"}};
  o.timeout_seconds = 60;
  run_result r = run_program(o);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("File " + huge + " is 5368709120 bytes long; thus cannot fit.\n"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Theoretic minimum number of diskettes is 1\n"), std::string::npos);
  EXPECT_EQ(list_dir(drive), (std::vector<std::string>{"a.txt", "b.txt", "mid.img"}));
  for (const char* name : {"a.txt", "b.txt", "mid.img"})
    EXPECT_TRUE(same_bytes(drive + "/" + name, files + "/" + name)) << name;
}

TEST_F(limits_fixture, PastTwoGibibytesOntoAThreeGibibyteVolume) {
  struct statvfs st;
  ASSERT_EQ(statvfs(dir.path.c_str(), &st), 0);
  uint64_t avail = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  if (avail < 6 * (1ull << 30))
    GTEST_SKIP() << "needs 6 GB free where the test's files go; " << avail / MIB << " MiB free";

  const uint64_t size = (2ull << 30) + 123457;  // past 2 GiB and not whole units
  std::string big = files + "/disc.iso";
  write_sparse(big, size, 9);
  std::string small = source("note.txt", 5000);
  // Free space above 2 GiB counts in full: both go onto the one volume, the
  // larger first.
  run_result r = pako({{"PAKO_MAX_FILE_SIZE", "3G"}}, {small, big}, "3G");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(totals(size + 5000, 2)), std::string::npos) << r.out;
  EXPECT_LT(r.out.find(big + " (" + std::to_string(size) + " bytes)"),
            r.out.find(small + " (5000 bytes)"));
  EXPECT_EQ(r.out.find("Remove diskette"), std::string::npos) << "asked for a second volume";
  EXPECT_EQ(list_dir(drive), (std::vector<std::string>{"disc.iso", "note.txt"}));
  EXPECT_TRUE(same_bytes(drive + "/disc.iso", big));
  EXPECT_TRUE(same_bytes(drive + "/note.txt", small));
}

}  // namespace
}  // namespace pako::test
