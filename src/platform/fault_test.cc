// The fault injector: which calls fail, how they fail, and that it leaves
// the table as it found it.
#include "platform/fault.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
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

// Every entry that a rule can name: all of the table but _exit.
const char* const ENTRY_NAMES[] = {
    "openat",   "close",     "read",      "write",     "lseek",
    "fstat",    "fstatat",   "fsync",     "start_writeback",
    "unlinkat", "fchmod",
    "fstatvfs", "fdopendir", "readdir",   "closedir",  "getcwd",
    "chdir",    "fopen",     "fdopen",    "malloc",    "pthread_mutex_init",
    "pthread_cond_init",     "pthread_create",         "isatty",
    "tcgetattr", "tcsetattr", "posix_spawnp", "waitpid", "clock_gettime",
    "uname",
};
constexpr size_t SLOTS = sizeof(sys_table) / sizeof(void*);
static_assert(sizeof ENTRY_NAMES / sizeof ENTRY_NAMES[0] + 1 == SLOTS,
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
  for (const char* name : ENTRY_NAMES) {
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
    const char* spec;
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
    ASSERT_TRUE(fault_install(c.spec)) << c.spec;
    for (size_t i = 0; i < c.results.size(); ++i)
      EXPECT_EQ(read_once(), c.results[i]) << c.spec << ", read " << i + 1;
    fault_clear();
    EXPECT_EQ(read_once(), 0) << c.spec;
  }
}

TEST_F(Fault, EachEntryFailsTheWayItsCallDoes) {
  ASSERT_TRUE(fault_install(
      "malloc=ENOMEM,getcwd=EACCES,pthread_mutex_init=EAGAIN,"
      "posix_spawnp=ENOENT,lseek=ESPIPE"));
  errno = 0;
  EXPECT_EQ(sys.malloc(16), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  char buf[64];
  EXPECT_EQ(sys.getcwd(buf, sizeof buf), nullptr);
  EXPECT_EQ(errno, EACCES);
  pthread_mutex_t m;
  EXPECT_EQ(sys.pthread_mutex_init(&m, nullptr), EAGAIN);
  pid_t pid;
  char* argv[] = {const_cast<char*>("true"), nullptr};
  EXPECT_EQ(sys.posix_spawnp(&pid, "true", nullptr, nullptr, argv, nullptr),
            ENOENT);
  errno = 0;
  EXPECT_EQ(sys.lseek(zero, 0, SEEK_SET), -1);
  EXPECT_EQ(errno, ESPIPE);
  // Entries without a rule stay real.
  EXPECT_EQ(sys.read, sys_real().read);
}

TEST_F(Fault, BadSpecsAreRefusedAndInstallNothing) {
  const char* const bad[] = {
      "nosuch",  "Read",     "read@",       "read@0",     "read@x",
      "read@2x", "read=",    "read=EBOGUS", "read=0",     "read=-5",
      "read,",   ",read",    "read,,write", "read@2=EIO,bogus",
      "_exit",   "read@2++", "read=EIO=EIO", " read",
  };
  for (const char* spec : bad) {
    EXPECT_FALSE(fault_install(spec)) << spec;
    EXPECT_TRUE(changed_slots().empty()) << spec;
  }
  EXPECT_FALSE(fault_install(nullptr));
  EXPECT_TRUE(fault_install(""));  // no rules at all
  EXPECT_TRUE(changed_slots().empty());
}

TEST_F(Fault, ABadSpecKeepsTheRulesInPlace) {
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
  o.timeout_seconds = 30;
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
  EXPECT_EQ(r.status, EAGAIN) << r.out;  // the second semaphore's code
  EXPECT_NE(r.out.find("\n2nd\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace pako::platform
