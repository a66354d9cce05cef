// Folder volumes and drive variables as users set them up: deep trees on the
// volume and among the sources, a read error while the volume is measured,
// a symbolic link put in place of the drive's directory, bad values.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/harness.h"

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
  o.timeout_seconds = 30;
  run_result r = run_program(o);
  EXPECT_EQ(r.status, 2) << r.out;
  // The larger file does not fit beside the tree: the smaller one goes first.
  EXPECT_EQ(read_file(vol + "/deep.dat"), bytes);
  EXPECT_FALSE(file_exists(vol + "/big.dat"));
  EXPECT_NE(r.out.find("Insert new diskette in drive A:\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace pako::test
