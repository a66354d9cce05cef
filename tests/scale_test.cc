// A full file table: MAX_FILES small files across 1440K folder volumes,
// changed by the operator. Every file ends up on exactly one volume, whole.
#include <errno.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/harness.h"

namespace pako::test {
namespace {

constexpr int MAX_FILES = 6000;

TEST(Scale, FullTableLandsEachFileOnExactlyOneVolume) {
  temp_dir dir;
  std::string src = dir.at("src"), drive = dir.at("drive"), store = dir.at("store");
  make_dir(src);
  make_dir(drive);
  std::mt19937 rng(6000);
  std::map<std::string, std::string> files;
  run_options o;
  o.program = "pako_operator";
  o.args = {"--quiet", "--timeout", "110", "--drive", drive, "--store", store,
            "--", bin_path("pako")};
  for (int i = 0; i < MAX_FILES; i++) {
    std::string name = "s" + std::to_string(i) + ".bin";
    size_t size = std::uniform_int_distribution<size_t>(1, 4000)(rng);
    files[name] = make_bytes(size, i);
    write_file(src + "/" + name, files[name]);
    o.args.push_back(src + "/" + name);
  }
  o.args.push_back("A:");
  o.env = {{"PAKO_DRIVE_A", drive}, {"PAKO_DRIVE_A_SIZE", "1440K"}};
  run_result r = run_program(o);
  ASSERT_EQ(r.status, 0) << r.err << r.out.substr(0, 2000);

  std::map<std::string, int> seen;
  std::vector<std::string> vols = list_dir(store);
  EXPECT_GE(vols.size(), 8u);
  for (auto& v : vols) {
    for (auto& name : list_dir(store + "/" + v)) {
      seen[name]++;
      auto it = files.find(name);
      if (it == files.end()) {
        ADD_FAILURE() << "stray " << v << "/" << name;
      } else if (read_file(store + "/" + v + "/" + name) != it->second) {
        ADD_FAILURE() << v << "/" << name << " differs from its source";
      }
    }
  }
  int wrong = 0;
  for (auto& [name, bytes] : files)
    if (seen[name] != 1 && wrong++ < 10) ADD_FAILURE() << name << " on " << seen[name] << " volumes";
  EXPECT_EQ(wrong, 0);
}

// Filling one mounted volume with thousands of files, group after group
// (a commit every 1,000 copies), PAKO never lists the volume again: what
// it needs to know of it, it knows. A listing per group would read every
// name on the volume each time; here the 1,500th entry read fails the run.
TEST(Scale, AVolumeBeingFilledIsNotListedAgainAfterEachGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "not root: cannot mount a tmpfs";
  temp_dir dir;
  std::string src = dir.at("src"), drive = dir.at("drive");
  make_dir(src);
  make_dir(drive);
  ASSERT_EQ(mount("tmpfs", drive.c_str(), "tmpfs", 0, "size=64m"), 0) << strerror(errno);
  struct unmount_at_end {
    std::string point;
    ~unmount_at_end() { umount2(point.c_str(), MNT_DETACH); }
  } unmount{drive};
  constexpr int FILES = 2500;
  run_options o;
  o.env = {{"PAKO_DRIVE_A", drive}};
  with_faults(&o, "readdir@1500+=EIO");
  for (int i = 0; i < FILES; i++) {
    std::string path = src + "/f" + std::to_string(i);
    write_file(path, make_bytes(100 + i % 300, i));
    o.args.push_back(path);
  }
  o.args.push_back("A:");
  run_result r = run_program(o);
  ASSERT_EQ(r.status, 0) << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
  EXPECT_EQ(list_dir(drive).size(), static_cast<size_t>(FILES));
}

}  // namespace
}  // namespace pako::test
