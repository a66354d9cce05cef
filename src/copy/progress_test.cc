// The progress bar as the console shows it while both threads mark it.
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "copy/copier.h"
#include "gtest/gtest.h"
#include "platform/volume.h"
#include "platform/drives.h"
#include "platform/heap.h"
#include "platform/sys.h"
#include "base/file_table.h"
#include "support/harness.h"
#include "support/mounts.h"

namespace pako::copy {
namespace {

using platform::sys;
using platform::sys_real;

// A slow medium: the reader runs a chunk or more ahead of the writer, so
// it marks cells the writer has already marked.
ssize_t slow_write(int fd, const void* buf, size_t n) {
  timespec pause = {0, 20 * 1000 * 1000};
  nanosleep(&pause, nullptr);
  return sys_real().write(fd, buf, n);
}

// Each frame of the bar the console shows: the ten cells after a "\r".
std::vector<std::string> bar_frames(const std::string& out) {
  std::vector<std::string> frames;
  for (size_t at = out.find('\r'); at != std::string::npos; at = out.find('\r', at + 1)) {
    std::string cells = out.substr(at + 1, 10);
    if (cells.size() == 10 && cells.find_first_not_of(".rw") == std::string::npos)
      frames.push_back(cells);
  }
  return frames;
}

int rank(char cell) { return cell == '.' ? 0 : cell == 'r' ? 1 : 2; }

TEST(Progress, ACellNeverGoesBack) {
  static char* buffers[2];
  buffers[0] = static_cast<char*>(platform::mem_alloc(CHUNK_SIZE));
  buffers[1] = static_cast<char*>(platform::mem_alloc(CHUNK_SIZE));
  channel_record* channel = copier_start(buffers);
  test::temp_dir vol, src;
  setenv("PAKO_DRIVE_A", vol.path.c_str(), 1);
  unsetenv("PAKO_DRIVE_A_SIZE");
  platform::volumes_reset();
  test::pretend_mounted(vol.path);  // a mounted volume: no capacity to run into

  constexpr uint32_t SIZE = 8 * CHUNK_SIZE;  // a cell and a quarter per chunk
  std::string name = src.at("data.bin");
  std::string bytes = test::make_bytes(SIZE, 3);
  test::write_file(name, bytes);
  base::file_table.file_name[0] = name.data();
  base::file_table.file_size[0] = SIZE;

  sys.write = slow_write;
  testing::internal::CaptureStdout();
  platform::volume& target = *platform::volume_of_drive('A');
  std::vector<copy_result> waiting{copyfile(*channel, target, 0)};
  if (waiting[0].outcome == 0) commit_volume(target, &waiting);
  int outcome = waiting[0].outcome;
  std::string out = testing::internal::GetCapturedStdout();
  sys = sys_real();
  ASSERT_EQ(outcome, 0);
  EXPECT_EQ(test::read_file(vol.at("data.bin")), bytes);

  std::vector<std::string> frames = bar_frames(out);
  ASSERT_GE(frames.size(), 8u) << out;
  EXPECT_EQ(frames.back(), "wwwwwwwwww");
  for (size_t f = 1; f < frames.size(); f++)
    for (int i = 0; i < 10; i++)
      EXPECT_GE(rank(frames[f][i]), rank(frames[f - 1][i]))
          << "cell " << i << ": " << frames[f - 1] << " then " << frames[f];
}

}  // namespace
}  // namespace pako::copy
