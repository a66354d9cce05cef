// The progress bar as the console shows it while both threads mark it.
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "base/file_table.h"
#include "copy/commit.h"
#include "copy/copier.h"
#include "gtest/gtest.h"
#include "platform/heap.h"
#include "platform/sys.h"
#include "support/fake_volume.h"
#include "support/harness.h"
#include "volume/drive.h"
#include "volume/drives.h"
#include "volume/keep.h"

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
  volume::drives drives;
  test::map_fake(drives, 'A', vol.path);  // a mounted volume: no capacity to run into

  constexpr uint32_t SIZE = 8 * CHUNK_SIZE;  // a cell and a quarter per chunk
  std::string name = src.at("data.bin");
  std::string bytes = test::make_bytes(SIZE, 3);
  test::write_file(name, bytes);
  base::file_table table;
  ASSERT_TRUE(table.add(name.c_str(), SIZE));
  volume::keep keep(table, drives);
  keep.note_sources();
  copy_context ctx{table, keep, drives};

  sys.write = slow_write;
  testing::internal::CaptureStdout();
  volume::drive& target = *drives.find('A');
  std::vector<copy_result> waiting{copyfile(*channel, target, ctx, 0)};
  if (waiting[0].outcome == copy_outcome::COPIED) commit_volume(target, ctx, &waiting);
  copy_outcome outcome = waiting[0].outcome;
  std::string out = testing::internal::GetCapturedStdout();
  sys = sys_real();
  ASSERT_EQ(outcome, copy_outcome::COPIED);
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
