// /M deletes what it checked: a source's directory swapped for a symbolic
// link to another tree while the run checks and deletes the source never
// makes the deletion land in that other tree.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "support/harness.h"

namespace pako::test {
namespace {

// Swaps dir for a symbolic link to elsewhere and back, as fast as it can,
// until killed. A forked process of its own, as another user's would be.
pid_t start_racer(const std::string& dir, const std::string& elsewhere) {
  const std::string aside = dir + ".real";
  pid_t pid = fork();
  if (pid == 0) {
    for (;;) {
      if (rename(dir.c_str(), aside.c_str()) != 0) continue;
      if (symlink(elsewhere.c_str(), dir.c_str()) == 0) unlink(dir.c_str());
      rename(aside.c_str(), dir.c_str());
    }
  }
  return pid;
}

void stop(pid_t pid, const std::string& dir) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  // Left in either state: put the real directory back.
  struct stat st;
  if (lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(dir.c_str());
  if (!file_exists(dir)) rename((dir + ".real").c_str(), dir.c_str());
}

// 200 /M runs of one small file whose directory a racer keeps swapping for
// a link to a tree holding a file of the same name and size. The other
// tree's file must survive every run; the source is either moved (gone,
// its copy whole on the volume) or kept. (Before the check and the unlink
// went through one directory descriptor, about one run in fifty deleted
// the other tree's file.)
TEST(MoveRace, SwappedDirectoryNeverRedirectsTheDeletion) {
  temp_dir t;
  const std::string src = t.at("src"), dir = src + "/d", other = t.at("other");
  const std::string vol = t.at("vol");
  make_dir(src);
  make_dir(dir);
  make_dir(other);
  make_dir(vol);
  const std::string data = make_bytes(3000, 1), victim = make_bytes(3000, 2);
  write_file(other + "/file.bin", victim);
  for (int run = 0; run < 200; run++) {
    write_file(dir + "/file.bin", data);
    unlink((vol + "/file.bin").c_str());
    pid_t racer = start_racer(dir, other);
    run_options o = pako_run({"/M", "d/file.bin", "A:"}, vol, "10M");
    o.cwd = src;
    run_result r = run_program(o);
    stop(racer, dir);
    ASSERT_FALSE(r.timed_out) << run;
    EXPECT_TRUE(r.status == 0 || r.status == 3 || r.status == 22) << r.status << r.out;
    ASSERT_TRUE(read_file(other + "/file.bin") == victim)
        << "run " << run << ": the deletion went into the other tree\n" << r.out;
    // Moved: its copy is on the volume, whole.
    if (!file_exists(dir + "/file.bin")) {
      EXPECT_TRUE(read_file(vol + "/file.bin") == data) << run << r.out;
    }
  }
}

// A source whose directory is reached through a symbolic link is copied
// and kept, and the run says so: the deletion never follows a link.
TEST(MoveRace, SourceThroughALinkedDirectoryIsKept) {
  temp_dir t;
  make_dir(t.at("real"));
  make_dir(t.at("vol"));
  ASSERT_EQ(symlink(t.at("real").c_str(), t.at("link").c_str()), 0);
  write_file(t.at("real/file.bin"), make_bytes(3000, 1));
  run_result r = run_program(pako_run({"/M", t.at("link/file.bin"), "A:"}, t.at("vol"), "1440K"));
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_NE(r.out.find("link/file.bin - reached through a symbolic link; source kept.\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(read_file(t.at("real/file.bin")) == make_bytes(3000, 1));
  EXPECT_TRUE(read_file(t.at("vol/file.bin")) == make_bytes(3000, 1));
}

}  // namespace
}  // namespace pako::test
