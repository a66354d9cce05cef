// Failing system calls, injected through the platform's call table
// (pako_faulty reads the rules from PAKO_FAULTS): each failure ends or goes
// on with its own message, log text and exit status, and never loses a
// source under /M.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/harness.h"

namespace pako::test {
namespace {

const char kBanner[] = "PAKO V3: packs files onto the fewest diskettes\n";

struct fault_case {
  const char* name;
  const char* faults;
  std::vector<std::string> args;  // before the drive; "LOG" is the log
  const char* keys;               // answers to prompts
  int status;
  // Must appear on the console, in this order; the reader's redraws may
  // come between them (the write-error prompt is the writer's), also
  // between the echoed key and the line that follows it.
  std::vector<std::string> console;
  const char* log_end;            // the log must end with it ("" = no log)
  int copied;  // the volume holds a complete copy: 1 yes, 0 no, -1 either
  bool source_kept;               // the source survives /M
};

// The source is "src/%s%n.dat", 200,000 bytes: four chunks. Writes count
// the pids in the lock files (the drive's, its folder volume's and that
// folder's file system's: the first three writes) and the log's lines: with
// a log, the totals line is the fourth write and the file's line the fifth,
// so the first chunk is the sixth.
const fault_case kCases[] = {
    {"ReadErrorMidFile", "read@2=EIO", {"/M", "/L", "LOG"}, "", 2,
     {"Error copying src/%s%n.dat\n"}, "Error copying src/%s%n.dat", 0, true},
    {"WriteErrorIgnored", "write@7=EIO", {"/M", "/L", "LOG"}, "i", 3,
     {"Error writing to file.\n", "<A>bort <R>etry <I>gnore\n", "i",
      "1 file not copied:\n  src/%s%n.dat: a write failed and was given up\n"},
     "(200000 bytes)\nError writing to file.\n<A>bort <R>etry <I>gnore\nI\n"
     "1 file not copied:\n  src/%s%n.dat: a write failed and was given up\n",
     0, true},
    {"WriteErrorRetried", "write@7=EIO", {"/M", "/L", "LOG"}, "r", 0,
     {"Error writing to file.\n", "<A>bort <R>etry <I>gnore\n", "r"},
     "(200000 bytes)\nError writing to file.\n<A>bort <R>etry <I>gnore\nR\n",
     1, false},
    {"WriteErrorAborted", "write@6=EIO", {"/M", "/L", "LOG"}, "a", 2,
     {"<A>bort <R>etry <I>gnore\n", "a", "\n"},
     "(200000 bytes)\nError writing to file.\n<A>bort <R>etry <I>gnore\nA\n", 0, true},
    {"WriteErrorWithoutAnswer", "write@6=EIO", {"/M", "/L", "LOG"}, "", 2,
     {"<A>bort <R>etry <I>gnore\n", "End of keyboard input"},
     "End of keyboard input: no key to answer the prompt", 0, true},
    {"FlushFails", "fsync@1=EIO", {"/M", "/L", "LOG"}, "", 3,
     {"A:%s%n.dat - copy could not be flushed to the diskette.\n",
      "1 file not copied:\n  src/%s%n.dat: it could not be flushed to the volume: "
      "Input/output error\n"},
     "(200000 bytes)\nA:%s%n.dat - copy could not be flushed to the diskette.\n"
     "1 file not copied:\n  src/%s%n.dat: it could not be flushed to the volume: "
     "Input/output error\n",
     -1, true},
    {"LogFromEnvironment", "openat:run.log=EACCES", {}, "", 2,
     {"Log file cannot be opened\n"}, "", 0, true},
    {"LogFromCommandLine", "openat:run.log=EACCES", {"/L", "LOG"}, "", 2,
     {"cannot be opened \n"}, "", 0, true},
    {"NoMemoryForAName", "malloc@1=ENOMEM", {"/L", "LOG"}, "", 2,
     {"Out of memory during load_file_info\n"}, "Out of memory during load_file_info",
     0, true},
    {"NoMemoryForTheBuffers", "malloc@2=ENOMEM", {"/L", "LOG"}, "", 2,
     {"Cannot allocate buffer\n"}, "Cannot allocate buffer", 0, true},
    {"FirstEvent", "pthread_mutex_init@1=EAGAIN", {"/L", "LOG"}, "", 11,
     {"1st\n"}, "200000 bytes in 1 files.\n", 0, true},
    {"SecondEvent", "pthread_cond_init@2=ENOMEM", {}, "", 12, {"2nd\n"}, "",
     0, true},
    {"ThirdEvent", "pthread_mutex_init@3=EAGAIN", {}, "", 11, {"3rd\n"}, "",
     0, true},
    {"ThreadStart", "pthread_create=EAGAIN", {"/L", "LOG"}, "", 2,
     {"Cannot start thread.\n"}, "Cannot start thread.", 0, true},
};

class Faults : public testing::TestWithParam<fault_case> {};

TEST_P(Faults, EndOrGoOnAsTheyShould) {
  const fault_case& c = GetParam();
  temp_dir dir;
  make_dir(dir.at("src"));
  make_dir(dir.at("vol"));
  std::string source = dir.at("src/%s%n.dat");
  std::string bytes = make_bytes(200000, 7);
  write_file(source, bytes);
  std::string log = dir.at("run.log");

  run_options o;
  o.program = "pako_faulty";
  o.cwd = dir.path;
  for (const std::string& a : c.args) o.args.push_back(a == "LOG" ? log : a);
  o.args.push_back("src/%s%n.dat");
  o.args.push_back("A:");
  o.env = {{"PAKO_FAULTS", c.faults},
           {"PAKO_DRIVE_A", dir.at("vol")},
           {"PAKO_DRIVE_A_SIZE", "1440K"}};
  if (std::string(c.name) == "LogFromEnvironment")
    o.env.push_back({"PAKOCMD", "L" + log});
  o.input = c.keys;
  run_result r = run_program(o);

  EXPECT_EQ(r.status, c.status) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.compare(0, sizeof kBanner - 1, kBanner), 0) << r.out;
  size_t at = 0;
  for (const std::string& text : c.console) {
    at = r.out.find(text, at);
    ASSERT_NE(at, std::string::npos) << text << " in\n" << r.out;
    at += text.size();
  }
  std::string logged = read_file(log);
  std::string end = c.log_end;
  if (end.empty()) {
    EXPECT_TRUE(logged.empty()) << logged;
  } else {
    ASSERT_GE(logged.size(), end.size()) << logged;
    EXPECT_EQ(logged.substr(logged.size() - end.size()), end) << logged;
  }
  std::string copy = read_file(dir.at("vol/%s%n.dat"));
  if (c.copied >= 0) {
    EXPECT_EQ(copy == bytes, c.copied == 1);
  }
  if (c.source_kept) {
    EXPECT_TRUE(read_file(source) == bytes);
  } else {
    EXPECT_FALSE(file_exists(source));
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, Faults, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<fault_case>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace pako::test
