// The medium pulled in the middle of a run under /M, on exFAT and NTFS
// through FUSE: the file system's daemon is killed (as when the stick is
// pulled, nothing more reaches the device) at a point of the run chosen at
// random (seeded): before a flush, a rename, a write or an open. pako then
// meets the failure as a user's run would. Afterwards the image is mounted
// again: every source is still where it was, or its copy stands whole on
// the medium under its name; nothing under a source's name is half a copy.
// Root only; skipped otherwise (support/volumes.h).
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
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

// The process serving the FUSE mount of `device` at `point`: its command
// line names both. -1 when there is none.
pid_t fuse_daemon(const std::string& device, const std::string& point) {
  pid_t found = -1;
  DIR* d = opendir("/proc");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (*end || pid <= 0) continue;
    std::string cmdline = read_file(std::string("/proc/") + e->d_name + "/cmdline");
    std::vector<std::string> words;
    for (size_t at = 0; at < cmdline.size();) {
      size_t nul = cmdline.find('\0', at);
      if (nul == std::string::npos) nul = cmdline.size();
      words.push_back(cmdline.substr(at, nul - at));
      at = nul + 1;
    }
    bool has_device = false, has_point = false;
    for (const std::string& w : words) {
      has_device |= w == device;
      has_point |= w == point;
    }
    if (has_device && has_point) found = static_cast<pid_t>(pid);
  }
  closedir(d);
  return found;
}

class FusePull : public ::testing::TestWithParam<fs_kind> {
 protected:
  void SetUp() override {
    std::string why = fs_kind_missing(GetParam());
    if (why.empty()) why = r.start();
    if (!why.empty()) GTEST_SKIP() << fs_kind_name(GetParam()) << " volume unavailable: " << why;
  }
  volume_rig r;
};

TEST_P(FusePull, EverySourceStaysOrItsCopyIsWhole) {
  const fs_kind k = GetParam();
  std::mt19937 pick(31);
  for (int round = 0; round < 6; round++) {
    std::vector<std::string> names;
    for (int i = 0; i < 12; i++)
      names.push_back("f" + std::to_string(round) + "_" + std::to_string(i) + ".dat");
    // A point on the way of a copy to the medium: before the k-th flush,
    // rename or write, or as a source is opened to be copied (its second
    // open: the first is the look at start-up).
    const int nth = 1 + static_cast<int>(pick() % 12);
    const std::string stop = std::vector<std::string>{
        "fsync@" + std::to_string(nth), "renameat@" + std::to_string(nth),
        "write@" + std::to_string(8 + nth), "openat:" + names[pick() % 12] + "@2"}[pick() % 4] +
                             "=STOP";
    SCOPED_TRACE(stop);
    std::string image;
    ASSERT_EQ(r.mount_fresh(k, r.drive, "", &image), "");
    const std::string device = r.fuse_loops.at(r.drive);
    std::map<std::string, std::string> sources;  // path -> bytes
    std::vector<std::string> args = {"/M"};
    for (int i = 0; i < 12; i++) {
      std::string path = r.source(names[i], 2000 + 1500 * static_cast<size_t>(i), 100 * round + i);
      sources[path] = read_file(path);
      args.push_back(path);
    }
    args.push_back("A:");
    run_options o = r.options(args);
    with_faults(&o, stop);
    running run;
    session_start(&run.s, o);
    // A point the run never reaches leaves it whole.
    if (session_stopped(&run.s, 5)) {
      // Pulled: nothing more reaches the device.
      pid_t daemon = fuse_daemon(device, r.drive);
      ASSERT_GT(daemon, 0) << "no daemon for " << device;
      ASSERT_EQ(kill(daemon, SIGKILL), 0);
      for (int i = 0; i < 100 && kill(daemon, 0) == 0; i++) usleep(20000);
      ASSERT_EQ(kill(run.s.pid, SIGCONT), 0);
    }
    session_finish(&run.s);
    // The stick put in again: what the device holds, as a fresh mount reads it.
    ASSERT_EQ(r.unmount(r.drive), "") << run.s.out;
    ASSERT_EQ(r.mount_image(k, image, r.drive), "") << run.s.out;
    for (const auto& [path, bytes] : sources) {
      const std::string copy = r.drive + "/" + path.substr(path.rfind('/') + 1);
      if (file_exists(copy)) {
        EXPECT_TRUE(read_file(copy) == bytes) << copy << " is not whole";
      } else {
        EXPECT_TRUE(file_exists(path)) << path << " gone, and no copy";
      }
    }
    ASSERT_EQ(r.unmount(r.drive), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Fuse, FusePull, ::testing::Values(fs_kind::exfat_4k, fs_kind::ntfs),
                         [](const auto& info) { return std::string(fs_kind_name(info.param)); });

}  // namespace
}  // namespace pako::test
