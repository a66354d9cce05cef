// copyfile called directly, with system calls that fail or watch: what a
// run cannot be made to show from outside.
#include "copy/copier.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/file_table.h"
#include "copy/commit.h"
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

// Request sizes of reads, and a read that fails.
std::vector<size_t> read_requests;
int read_fails_at = 0;  // 1-based call number; 0: never
int read_empty_at = 0;  // 1-based call number that delivers nothing; 0: never

ssize_t spy_read(int fd, void* buf, size_t n) {
  read_requests.push_back(n);
  int call = static_cast<int>(read_requests.size());
  // A copy that goes on reading after a read delivered nothing would loop
  // for ever: fail it instead.
  if (call == read_fails_at || call > 100) {
    errno = EIO;
    return -1;
  }
  if (call == read_empty_at) return 0;
  return sys_real().read(fd, buf, n);
}

int failing_fstat(int, struct stat*) {
  errno = EIO;
  return -1;
}

int failing_fsync(int) {
  errno = EIO;
  return -1;
}

// No unnamed files, as through FUSE: the named temporary is made.
int no_tmpfile_openat(int dirfd, const char* path, int flags, mode_t mode) {
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return sys_real().openat(dirfd, path, flags, mode);
}

// Fails the close of a handle that is open for writing (the destination).
int failing_dest_close(int fd) {
  int flags = fcntl(fd, F_GETFL);
  int rc = sys_real().close(fd);
  if (rc == 0 && flags >= 0 && (flags & O_ACCMODE) == O_WRONLY) {
    errno = EIO;
    return -1;
  }
  return rc;
}

class Copier : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    static char* buffers[2];
    buffers[0] = static_cast<char*>(platform::mem_alloc(CHUNK_SIZE));
    buffers[1] = static_cast<char*>(platform::mem_alloc(CHUNK_SIZE));
    channel = copier_start(buffers);
  }

  void SetUp() override {
    // A mounted volume: no capacity of its own to run into.
    test::map_fake(drives_, 'A', vol.path);
    keep_.note_sources();
    read_requests.clear();
    read_fails_at = 0;
    read_empty_at = 0;
  }

  void TearDown() override { sys = sys_real(); }

  // The real calls again.
  void restore_sys() { sys = sys_real(); }

  // Enters a source of `bytes` recorded at `recorded` bytes as entry 0,
  // with no destination yet (a copy this run made is never replaced).
  void enter(const std::string& bytes, uint32_t recorded) {
    unlink(vol.at("data.bin").c_str());
    name = src.at("data.bin");
    test::write_file(name, bytes);
    table_.clear();
    ASSERT_TRUE(table_.add(name.c_str(), recorded));
    table_.files_left = 1;
    // The volume taken (its root held, as a run holds it), so that what a
    // test spies on is the copy's own calls.
    int fd;
    ASSERT_EQ(target().root(&fd), 0);
    read_requests.clear();
  }

  volume::drive& target() { return *drives_.find('A'); }

  // copyfile(0) and the volume's commit, with the console captured.
  copy_result copy(std::string* out) {
    testing::internal::CaptureStdout();
    std::vector<copy_result> waiting{copyfile(*channel, target(), ctx_, 0)};
    if (waiting[0].outcome == copy_outcome::COPIED) commit_volume(target(), ctx_, &waiting);
    *out = testing::internal::GetCapturedStdout();
    return waiting[0];
  }
  bool copied(std::string* out) { return copy(out).outcome == copy_outcome::COPIED; }

  std::string dest() { return test::read_file(vol.at("data.bin")); }

  static channel_record* channel;
  test::temp_dir vol, src;
  std::string name;  // entry 0's name
  base::file_table table_;
  volume::drives drives_;
  volume::keep keep_{table_, drives_};
  copy_context ctx_{table_, keep_, drives_};
};

channel_record* Copier::channel = nullptr;

TEST_F(Copier, ReadsInRequestsOfTheFirstSizeUntilTheEnd) {
  struct grown_case {
    size_t actual;
    uint32_t recorded;
    std::vector<size_t> requests;
    const char* last_bar;  // the writer's last redraw
  };
  const grown_case cases[] = {
      {150000, 150000, {65536, 65536, 65536}, "wwwwwwwwww"},
      // Grown: the last read delivers 500; the marks stop at ten.
      {2500, 1000, {1000, 1000, 1000}, "wwwwwwwwww"},
      {3000, 1000, {1000, 1000, 1000}, "wwwwwwwwww"},
      {100, 1000, {1000}, "w........."},  // shrunk
  };
  for (const grown_case& c : cases) {
    std::string bytes = test::make_bytes(c.actual, 3);
    enter(bytes, c.recorded);
    read_requests.clear();
    sys.read = spy_read;
    std::string out;
    EXPECT_TRUE(copied(&out)) << c.actual;
    restore_sys();
    EXPECT_EQ(read_requests, c.requests) << c.actual;
    EXPECT_EQ(dest(), bytes) << c.actual;
    EXPECT_TRUE(out.ends_with("\r" + std::string(c.last_bar) + "\r           \n"))
        << c.actual << ": " << out;
  }
}

// A read that delivers nothing before the end test says so (the source was
// cut short in between) ends the copy: it is no request size for the next
// read, which would then never get further.
TEST_F(Copier, EmptyReadEndsTheCopy) {
  std::string bytes = test::make_bytes(150000, 5);
  enter(bytes, 150000);
  read_empty_at = 2;
  sys.read = spy_read;
  std::string out;
  EXPECT_TRUE(copied(&out));
  restore_sys();
  EXPECT_EQ(read_requests, (std::vector<size_t>{65536, 65536}));
  EXPECT_EQ(dest(), bytes.substr(0, 65536));
}

// Both failures come before the first hand-over, so the writer is idle when
// the test ends (a run ends through fatal here, so nothing else waits).
TEST_F(Copier, FailedReadReturnsItsErrorAtOnce) {
  enter(test::make_bytes(200000, 4), 200000);
  read_fails_at = 1;
  sys.read = spy_read;
  std::string out;
  copy_result r = copy(&out);
  EXPECT_EQ(r.outcome, copy_outcome::READ_FAILED);
  EXPECT_EQ(r.error, EIO);
  EXPECT_EQ(out.find("\r           \n"), std::string::npos) << "no end line";
  target().release();  // the run leaves the volume: its mark goes too
  EXPECT_EQ(test::list_dir(vol.path), std::vector<std::string>{}) << "no temporary left";
}

// An end test that fails must not pass a short copy as complete.
TEST_F(Copier, FailedEndTestIsAFailedRead) {
  enter(test::make_bytes(100000, 6), 100000);
  // The source is opened without a look of its own (the load's serves):
  // the first look at it is the end test, once the reads reach its length.
  sys.fstat = failing_fstat;
  std::string out;
  copy_result r = copy(&out);
  EXPECT_EQ(r.outcome, copy_outcome::READ_FAILED);
  EXPECT_EQ(r.error, EIO);
  EXPECT_EQ(out.find("\r           \n"), std::string::npos);
}

TEST_F(Copier, DataNotOnTheVolumeIsNoCopy) {
  struct fault_case {
    const char* what;
    void (*install)();
  };
  const fault_case cases[] = {
      // The volume's flush: syncfs, or an fsync per copy where syncfs is
      // not enough.
      {"flush", [] { sys.fsync = sys.syncfs = failing_fsync; }},
      // A named copy is closed before the flush. (An unnamed one stays
      // open until it is linked under its name: the flush reports all.)
      {"close", [] {
         sys.close = failing_dest_close;
         sys.openat = no_tmpfile_openat;
       }},
  };
  for (const fault_case& c : cases) {
    std::string bytes = test::make_bytes(100000, 7);
    enter(bytes, 100000);
    c.install();
    std::string out;
    EXPECT_EQ(copy(&out).outcome, copy_outcome::SKIPPED) << c.what;
    restore_sys();
    EXPECT_TRUE(out.ends_with("\r           \n"
                              "A:data.bin - copy could not be flushed to the diskette.\n"))
        << c.what << ": " << out;
    // Neither the copy nor its temporary is left on the volume.
    target().release();  // the run leaves the volume: its mark goes too
    EXPECT_EQ(test::list_dir(vol.path), std::vector<std::string>{}) << c.what;
  }
}

// The errno the next temporary's create fails with, and the write that
// fails with EFBIG (1-based; 0: none).
int temp_create_error = 0;
int efbig_write_at = 0, writes = 0;

int failing_temp_openat(int dirfd, const char* path, int flags, mode_t mode) {
  if ((flags & O_CREAT) && !strncmp(path, ".pako-", 6)) {
    errno = temp_create_error;
    return -1;
  }
  return no_tmpfile_openat(dirfd, path, flags, mode);
}

ssize_t efbig_write(int fd, const void* buf, size_t n) {
  if (++writes == efbig_write_at) {
    errno = EFBIG;
    return -1;
  }
  return sys_real().write(fd, buf, n);
}

// What the volume says when the copy's file is made decides what becomes
// of it: no name left or read-only, the volume is spent and the file waits
// for the next; a name refused, the file is not copied, with the reason; a
// file grown past what the file system allows waits for another volume,
// without the write-error prompt, and the source is read no further.
TEST_F(Copier, WhatTheVolumeRefusesDecides) {
  struct refusal {
    int create_error;
    copy_outcome outcome;
    const char* line;
    const char* failure;
  };
  const refusal cases[] = {
      {ENOSPC, copy_outcome::VOLUME_SPENT, "The diskette in drive A: has no room for another file name.\n",
       ""},
      {EMLINK, copy_outcome::VOLUME_SPENT, "The diskette in drive A: has no room for another file name.\n",
       ""},
      {EROFS, copy_outcome::VOLUME_SPENT, "The diskette in drive A: cannot be written (read-only).\n", ""},
      {ENOENT, copy_outcome::SKIPPED, "A:data.bin - file cannot be opened.\n",
       "the volume refused its name: No such file or directory"},
      {EIO, copy_outcome::SKIPPED, "A:data.bin - file cannot be opened.\n",
       "the volume refused it: Input/output error"},
  };
  for (const refusal& c : cases) {
    enter(test::make_bytes(1000, 8), 1000);
    temp_create_error = c.create_error;
    sys.openat = failing_temp_openat;
    testing::internal::CaptureStdout();
    copy_result r = copyfile(*channel, target(), ctx_, 0);
    std::string out = testing::internal::GetCapturedStdout();
    restore_sys();
    EXPECT_EQ(r.outcome, c.outcome) << strerror(c.create_error);
    EXPECT_EQ(out, c.line) << strerror(c.create_error);
    EXPECT_EQ(r.failure, c.failure) << strerror(c.create_error);
  }

  enter(test::make_bytes(400000, 9), 400000);
  writes = 0;
  efbig_write_at = 2;
  read_requests.clear();
  sys.write = efbig_write;
  sys.read = spy_read;
  std::string out;
  EXPECT_EQ(copy(&out).outcome, copy_outcome::NOT_HERE);
  restore_sys();
  EXPECT_EQ(out.find("Error writing"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("A:data.bin - larger than the file system on this diskette allows; "
                            "left for the next diskette.\n"))
      << out;
  EXPECT_LT(read_requests.size(), 7u);
  target().release();  // the run leaves the volume: its mark goes too
  EXPECT_EQ(test::list_dir(vol.path), std::vector<std::string>{}) << "nothing left";
}

// Start-up failures end the process; stdout goes to stderr in the child so
// the message can be matched.
int fail_cond_init_at = 0;
int cond_init_calls = 0;
int counting_cond_init(pthread_cond_t* c, const pthread_condattr_t* a) {
  if (++cond_init_calls == fail_cond_init_at) return EAGAIN;
  return sys_real().pthread_cond_init(c, a);
}
int failing_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) {
  return EAGAIN;
}

TEST(CopierStartDeathTest, FailuresEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    int at;
    const char* message;
  } sems[] = {{1, "\n1st\n$"}, {2, "\n2nd\n$"}, {3, "\n3rd\n$"}};
  for (const auto& s : sems) {
    EXPECT_EXIT(
        {
          dup2(2, 1);
          fail_cond_init_at = s.at;
          sys.pthread_cond_init = counting_cond_init;
          char* buffers[2] = {};
          copier_start(buffers);
        },
        testing::ExitedWithCode(EAGAIN), s.message);
  }
  EXPECT_EXIT(
      {
        dup2(2, 1);
        sys.pthread_create = failing_create;
        char* buffers[2] = {};
        copier_start(buffers);
      },
      testing::ExitedWithCode(2), "\nCannot start thread\\.\nThe writer thread: Resource temporarily unavailable\n$");
}

}  // namespace
}  // namespace pako::copy
