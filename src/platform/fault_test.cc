// The fault injector: which calls fail, how they fail, and that it leaves
// the table as it found it.
#include "platform/fault.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <string.h>
#include <dirent.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/sys.h"
#include "support/harness.h"

namespace pako::platform {
namespace {

int g_fd = -1;  // /dev/null, for the calls below
void* idle(void*) { return nullptr; }

// Every entry that a rule can name (all of the table but _exit), with a
// harmless call of it and what that call returns when it fails.
struct entry_case {
  const char* name;
  long fails_with;  // the error number itself: the code-style calls
  long (*call)();
};
constexpr long CODE = ETIMEDOUT;  // the error the rules below inject
#define P(expr) reinterpret_cast<long>(expr)
const entry_case ENTRY_CASES[] = {
    {"openat", -1, [] { return long{sys.openat(AT_FDCWD, "/dev/null", O_RDONLY, 0)}; }},
    {"close", -1, [] {  // the handle is gone all the same
       int fd = open("/dev/null", O_RDONLY);
       long r = sys.close(fd);
       int e = errno;
       bool gone = fcntl(fd, F_GETFD) < 0;
       errno = e;
       return gone ? r : 0;
     }},
    {"read", -1, [] { char c; return long{sys.read(g_fd, &c, 1)}; }},
    {"write", -1, [] { return long{sys.write(g_fd, "x", 1)}; }},
    {"lseek", -1, [] { return long{sys.lseek(g_fd, 0, SEEK_SET)}; }},
    {"fstat", -1, [] { struct stat st; return long{sys.fstat(g_fd, &st)}; }},
    {"fstatat", -1, [] { struct stat st; return long{sys.fstatat(AT_FDCWD, "/", &st, 0)}; }},
    {"fsync", -1, [] { return long{sys.fsync(g_fd)}; }},
    {"syncfs", -1, [] { return long{sys.syncfs(g_fd)}; }},
    {"drop_cache", -1, [] { return long{sys.drop_cache(g_fd)}; }},
    {"start_writeback", -1, [] { return long{sys.start_writeback(g_fd, 0, 0)}; }},
    {"fat_attributes", -1, [] { uint32_t a; return long{sys.fat_attributes(g_fd, &a)}; }},
    {"unlinkat", -1, [] { return long{sys.unlinkat(AT_FDCWD, "/nonexistent/x", 0)}; }},
    {"link_open", -1, [] { return long{sys.link_open(g_fd, AT_FDCWD, "/nonexistent/x")}; }},
    {"fchmod", -1, [] { return long{sys.fchmod(-1, 0)}; }},
    {"ftruncate", -1, [] { return long{sys.ftruncate(-1, 0)}; }},
    {"fstatvfs", -1, [] { struct statvfs st; return long{sys.fstatvfs(g_fd, &st)}; }},
    {"fdopendir", 0, [] { return P(sys.fdopendir(-1)); }},
    {"readdir", 0, [] {
       DIR* d = opendir("/");
       long r = P(sys.readdir(d));
       int e = errno;
       closedir(d);
       errno = e;
       return r;
     }},
    {"closedir", -1, [] { return long{sys.closedir(opendir("/"))}; }},
    {"getcwd", 0, [] { char b[4096]; return P(sys.getcwd(b, sizeof b)); }},
    {"fopen", 0, [] { return P(sys.fopen("/nonexistent/x", "r")); }},
    {"fdopen", 0, [] { return P(sys.fdopen(-1, "r")); }},
    {"malloc", 0, [] { return P(sys.malloc(1)); }},
    {"pthread_mutex_init", CODE, [] { pthread_mutex_t m; return long{sys.pthread_mutex_init(&m, nullptr)}; }},
    {"pthread_cond_init", CODE, [] { pthread_cond_t c; return long{sys.pthread_cond_init(&c, nullptr)}; }},
    {"pthread_create", CODE, [] { pthread_t t; return long{sys.pthread_create(&t, nullptr, idle, nullptr)}; }},
    {"isatty", 0, [] { return long{sys.isatty(g_fd)}; }},
    {"tcgetattr", -1, [] { termios t; return long{sys.tcgetattr(g_fd, &t)}; }},
    {"tcsetattr", -1, [] { termios t{}; return long{sys.tcsetattr(g_fd, TCSANOW, &t)}; }},
    {"posix_spawnp", CODE, [] {
       pid_t pid;
       char* argv[] = {const_cast<char*>("true"), nullptr};
       return long{sys.posix_spawnp(&pid, "true", nullptr, nullptr, argv, nullptr)};
     }},
    {"waitpid", -1, [] { int st; return long{sys.waitpid(-1, &st, WNOHANG)}; }},
    {"clock_gettime", -1, [] { timespec ts; return long{sys.clock_gettime(CLOCK_MONOTONIC, &ts)}; }},
    {"uname", -1, [] { utsname u; return long{sys.uname(&u)}; }},
    {"sigaction", -1, [] { struct sigaction old; return long{sys.sigaction(SIGUSR2, nullptr, &old)}; }},
    {"renameat", -1, [] { return long{sys.renameat(AT_FDCWD, "/nonexistent/a", AT_FDCWD, "/nonexistent/b")}; }},
    {"futimens", -1, [] { return long{sys.futimens(-1, nullptr)}; }},
    {"mkdirat", -1, [] { return long{sys.mkdirat(AT_FDCWD, "/nonexistent/d", 0700)}; }},
    {"statx", -1, [] { struct statx st; return long{sys.statx(AT_FDCWD, "/", 0, STATX_INO, &st)}; }},
    {"fstatfs", -1, [] { struct statfs st; return long{sys.fstatfs(g_fd, &st)}; }},
    {"flock", -1, [] { return long{sys.flock(-1, LOCK_SH)}; }},
    {"fcntl", -1, [] { return long{sys.fcntl(g_fd, F_GETFD, 0)}; }},
    {"poll", -1, [] { return long{sys.poll(nullptr, 0, 0)}; }},
    {"inotify_init1", -1, [] { return long{sys.inotify_init1(0)}; }},
    {"inotify_add_watch", -1, [] { return long{sys.inotify_add_watch(-1, "/", 0)}; }},
    {"inotify_rm_watch", -1, [] { return long{sys.inotify_rm_watch(-1, 1)}; }},
    {"nanosleep", -1, [] { timespec ts{0, 1}; return long{sys.nanosleep(&ts, nullptr)}; }},
    {"tcflush", -1, [] { return long{sys.tcflush(g_fd, TCIFLUSH)}; }},
    {"realpath", 0, [] { char b[PATH_MAX]; return P(sys.realpath("/", b)); }},
    {"getpid", -1, [] { return long{sys.getpid()}; }},
    {"kill", -1, [] { return long{sys.kill(-999999, 0)}; }},
    {"getrlimit", -1, [] { struct rlimit l; return long{sys.getrlimit(RLIMIT_FSIZE, &l)}; }},
    {"socket", -1, [] { return long{sys.socket(-1, 0, 0)}; }},
    {"bind", -1, [] { return long{sys.bind(-1, nullptr, 0)}; }},
    {"listen", -1, [] { return long{sys.listen(-1, 0)}; }},
    {"connect", -1, [] { return long{sys.connect(-1, nullptr, 0)}; }},
    {"getsockopt", -1, [] { return long{sys.getsockopt(-1, 0, 0, nullptr, nullptr)}; }},
};
#undef P
constexpr size_t SLOTS = sizeof(sys_table) / sizeof(void*);
static_assert(sizeof ENTRY_CASES / sizeof ENTRY_CASES[0] + 1 == SLOTS,
              "a new sys entry needs its line in fault.cc and here");

// Table slots that differ from the real calls.
std::vector<size_t> changed_slots() {
  void* live[SLOTS];
  void* real[SLOTS];
  memcpy(live, &sys, sizeof live);
  memcpy(real, &sys_real(), sizeof real);
  std::vector<size_t> out;
  for (size_t i = 0; i < SLOTS; ++i)
    if (live[i] != real[i]) out.push_back(i);
  return out;
}

struct Fault : ::testing::Test {
  int zero = open("/dev/zero", O_RDONLY);
  void TearDown() override {
    fault_clear();
    close(zero);
  }
  // 0 for a read that worked, else the errno of its failure.
  int read_once() {
    char c;
    errno = 0;
    return sys.read(zero, &c, 1) == 1 ? 0 : errno;
  }
};

TEST_F(Fault, EveryEntryCanBeMadeToFailAndPutBack) {
  std::vector<size_t> seen;
  for (const entry_case& c : ENTRY_CASES) {
    const char* name = c.name;
    ASSERT_TRUE(fault_install((std::string(name) + "@99").c_str())) << name;
    std::vector<size_t> slots = changed_slots();
    ASSERT_EQ(slots.size(), 1u) << name;
    for (size_t s : seen) EXPECT_NE(s, slots[0]) << name << " shares a slot";
    seen.push_back(slots[0]);
    fault_clear();
    EXPECT_TRUE(changed_slots().empty()) << name;
  }
}

TEST_F(Fault, RulesChooseTheCallsThatFail) {
  struct fault_case {
    const char* rules;
    std::vector<int> results;  // of reads 1, 2, ...: 0 or the errno
  };
  const fault_case cases[] = {
      {"read@2", {0, EIO, 0, 0}},
      {"read@2=ENOSPC", {0, ENOSPC, 0}},
      {"read@2+=EAGAIN", {0, EAGAIN, EAGAIN, EAGAIN}},
      {"read=EACCES", {EACCES, EACCES, EACCES}},
      {"read+", {EIO, EIO}},
      {"read@1=28,read@3=ENOMEM", {ENOSPC, 0, ENOMEM, 0}},
      {"write=EIO,read@3", {0, 0, EIO, 0}},
  };
  for (const fault_case& c : cases) {
    read_once();  // counting starts at install, not before
    ASSERT_TRUE(fault_install(c.rules)) << c.rules;
    for (size_t i = 0; i < c.results.size(); ++i)
      EXPECT_EQ(read_once(), c.results[i]) << c.rules << ", read " << i + 1;
    fault_clear();
    EXPECT_EQ(read_once(), 0) << c.rules;
  }
}

// A rule with a path counts only the calls that name that path (whole, or as
// its last components), whatever else is called in between.
TEST_F(Fault, PathRulesCountOnlyTheCallsOfTheirPath) {
  test::temp_dir dir;
  test::make_dir(dir.at("SUB"));
  test::make_dir(dir.at("XSUB"));
  auto open_errno = [](int at, const std::string& path) {
    errno = 0;
    int fd = sys.openat(at, path.c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return errno;
    close(fd);
    return 0;
  };
  ASSERT_TRUE(fault_install("openat:SUB@2=ENOSPC,openat:/dev/null=EACCES"));
  int root = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(root, 0);
  EXPECT_EQ(open_errno(root, "XSUB"), 0);        // not SUB
  EXPECT_EQ(open_errno(root, "SUB"), 0);         // the first SUB
  EXPECT_EQ(open_errno(AT_FDCWD, dir.path), 0);  // another path
  EXPECT_EQ(open_errno(AT_FDCWD, dir.at("SUB")), ENOSPC);  // the second
  EXPECT_EQ(open_errno(root, "SUB"), 0);
  errno = 0;
  EXPECT_EQ(sys.openat(AT_FDCWD, "/dev/null", O_RDONLY, 0), -1);
  EXPECT_EQ(errno, EACCES);
  char c;
  EXPECT_EQ(sys.read(zero, &c, 1), 1);  // a call without a path never matches
  fault_clear();

  // After a trigger: only the calls that follow it count.
  ASSERT_TRUE(fault_install("openat:SUB@2=ENOSPC^fstatat:XSUB"));
  EXPECT_EQ(open_errno(root, "SUB"), 0);  // before the trigger: not counted
  EXPECT_EQ(open_errno(root, "SUB"), 0);
  struct stat st;
  EXPECT_EQ(sys.fstatat(root, "SUB", &st, 0), 0);   // not the trigger
  EXPECT_EQ(sys.fstatat(root, "XSUB", &st, 0), 0);  // the trigger
  EXPECT_EQ(open_errno(root, "SUB"), 0);
  EXPECT_EQ(open_errno(root, "SUB"), ENOSPC);
  EXPECT_EQ(open_errno(root, "SUB"), 0);
  fault_clear();

  // A trigger with a count: the second matching call is the trigger.
  ASSERT_TRUE(fault_install("openat:SUB@1=ENOSPC^fstatat:XSUB@2"));
  EXPECT_EQ(sys.fstatat(root, "XSUB", &st, 0), 0);  // the first: not yet
  EXPECT_EQ(open_errno(root, "SUB"), 0);
  EXPECT_EQ(sys.fstatat(root, "XSUB", &st, 0), 0);  // the trigger
  EXPECT_EQ(open_errno(root, "SUB"), ENOSPC);
  fault_clear();
  EXPECT_FALSE(fault_install("openat@1^fstatat@0"));
  EXPECT_FALSE(fault_install("openat@1^fstatat@x"));

  // A last "*": a last part that begins with the text before it.
  ASSERT_TRUE(fault_install("openat:XS*@2=ENOSPC"));
  EXPECT_EQ(open_errno(root, "SUB"), 0);             // not XS...
  EXPECT_EQ(open_errno(AT_FDCWD, dir.at("XSUB")), 0);  // the first
  EXPECT_EQ(open_errno(root, "XSUB"), ENOSPC);        // the second
  fault_clear();
  close(root);
}

// Each injected failure looks like a failure of that call to its caller.
TEST_F(Fault, EachEntryFailsTheWayItsCallDoes) {
  g_fd = open("/dev/null", O_RDWR);
  ASSERT_GE(g_fd, 0);
  for (const entry_case& c : ENTRY_CASES) {
    ASSERT_TRUE(fault_install((std::string(c.name) + "@1=ETIMEDOUT").c_str())) << c.name;
    errno = 0;
    EXPECT_EQ(c.call(), c.fails_with) << c.name;
    EXPECT_EQ(errno, ETIMEDOUT) << c.name;
    fault_clear();
  }
  close(g_fd);
}

// SHORT: the call does nothing and returns 0 (a read at a false end).
// STOP: the process stops at the call, which goes ahead once continued.
TEST_F(Fault, ShortAndStopActInsteadOfFailing) {
  ASSERT_TRUE(fault_install("read@2=SHORT"));
  char c = 'x';
  EXPECT_EQ(sys.read(zero, &c, 1), 1);
  c = 'x';
  EXPECT_EQ(sys.read(zero, &c, 1), 0);
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(sys.read(zero, &c, 1), 1);
  fault_clear();

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!fault_install("read@1=STOP")) _exit(2);
    _exit(sys.read(zero, &c, 1) == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
  EXPECT_TRUE(WIFSTOPPED(status)) << status;
  kill(child, SIGCONT);
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(Fault, BadRulesAreRefusedAndInstallNothing) {
  const char* const bad[] = {
      "nosuch",  "Read",     "read@",       "read@0",     "read@x",
      "read@2x", "read=",    "read=EBOGUS", "read=0",     "read=-5",
      "read,",   ",read",    "read,,write", "read@2=EIO,bogus",
      "_exit",   "read@2++", "read=EIO=EIO", " read",
      "openat:", "openat:@2", "openat:=EIO", "openat^", "openat^nosuch",
      "openat^read@", "openat^read@2x", "openat^read=EIO", "openat^read:", "openat^read^write",
      "^read",
      "openat:0123456789012345678901234567890123456789012345678901234567890123",
  };
  for (const char* rules : bad) {
    EXPECT_FALSE(fault_install(rules)) << rules;
    EXPECT_TRUE(changed_slots().empty()) << rules;
  }
  EXPECT_FALSE(fault_install(nullptr));
  EXPECT_TRUE(fault_install(""));  // no rules at all
  EXPECT_TRUE(changed_slots().empty());
}

TEST_F(Fault, BadRulesKeepTheInstalledOnesInPlace) {
  ASSERT_TRUE(fault_install("read@2"));
  EXPECT_FALSE(fault_install("read@1,nosuch"));
  EXPECT_EQ(read_once(), 0);
  EXPECT_EQ(read_once(), EIO);
}

TEST_F(Fault, CallsFromTwoThreadsAreCountedOnce) {
  constexpr int PER_THREAD = 20000;
  ASSERT_TRUE(fault_install("read@1001+"));
  std::atomic<int> failed{0};
  auto body = [&] {
    for (int i = 0; i < PER_THREAD; ++i)
      if (read_once() != 0) ++failed;
  };
  std::thread other(body);
  body();
  other.join();
  EXPECT_EQ(failed.load(), 2 * PER_THREAD - 1000);
}

// pako_faulty: pako itself under the rules of PAKO_FAULTS.
TEST(PakoFaulty, RefusesBadRulesAndRunsPakoUnderGoodOnes) {
  test::run_options o;
  o.program = "pako_faulty";
  o.env = {{"PAKO_FAULTS", "read@x"}};
  test::run_result r = test::run_program(o);
  EXPECT_EQ(r.status, 125);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("read@x"), std::string::npos) << r.err;

  test::temp_dir dir;
  test::make_dir(dir.at("vol"));
  test::write_file(dir.at("F.DAT"), "data");
  o.args = {dir.at("F.DAT"), "A:"};
  o.env = {{"PAKO_DRIVE_A", dir.at("vol")},
           {"PAKO_DRIVE_A_SIZE", "1440K"},
           {"PAKO_FAULTS", "pthread_mutex_init@2=EAGAIN"}};
  r = test::run_program(o);
  EXPECT_EQ(r.status, EAGAIN) << r.out;  // the second event's code
  EXPECT_NE(r.out.find("\n2nd\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace pako::platform
