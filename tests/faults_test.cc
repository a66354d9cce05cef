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
// the log's lines: with a log, the totals line is the first write, the
// volume's line the second and the file's line the third, so the first
// chunk is the fourth. Reads are counted from the source's second open, its
// copy's (the first is at start-up). A run ends with its account ("Nothing
// copied." when nothing was).
const fault_case kCases[] = {
    {"ReadErrorMidFile", "read@2=EIO^openat:%s%n.dat@2", {"/M", "/L", "LOG"}, "", 2,
     {"Error copying src/%s%n.dat\nsrc/%s%n.dat: Input/output error\nNothing copied.\n"},
     "Error copying src/%s%n.dat\nsrc/%s%n.dat: Input/output error\nNothing copied.\n", 0,
     true},
    {"WriteErrorIgnored", "write@6=EIO", {"/M", "/L", "LOG"}, "i", 3,
     {"A:%s%n.dat: Input/output error\nError writing to file.\n", "<A>bort <R>etry <I>gnore\n",
      "i",
      "Nothing copied.\n1 file not copied:\n  src/%s%n.dat: a write failed and was given up: "
      "Input/output error\n"},
     "(200000 bytes)\nA:%s%n.dat: Input/output error\nError writing to file.\n"
     "<A>bort <R>etry <I>gnore\nI\nNothing copied.\n"
     "1 file not copied:\n  src/%s%n.dat: a write failed and was given up: Input/output error\n",
     0, true},
    {"WriteErrorRetried", "write@6=EIO", {"/M", "/L", "LOG"}, "r", 0,
     {"Error writing to file.\n", "<A>bort <R>etry <I>gnore\n", "r",
      "Copied 1 file (200000 bytes) onto 1 diskette.\n"},
     "(200000 bytes)\nA:%s%n.dat: Input/output error\nError writing to file.\n"
     "<A>bort <R>etry <I>gnore\nR\nCopied 1 file (200000 bytes) onto 1 diskette.\n",
     1, false},
    {"WriteErrorAborted", "write@5=EIO", {"/M", "/L", "LOG"}, "a", 2,
     {"<A>bort <R>etry <I>gnore\n", "a", "\nNothing copied.\n"},
     "(200000 bytes)\nA:%s%n.dat: Input/output error\nError writing to file.\n"
     "<A>bort <R>etry <I>gnore\nA\nNothing copied.\n",
     0, true},
    {"WriteErrorWithoutAnswer", "write@5=EIO", {"/M", "/L", "LOG"}, "", 2,
     {"<A>bort <R>etry <I>gnore\n", "End of keyboard input"},
     "End of keyboard input: no key to answer the prompt\nNothing copied.\n", 0, true},
    {"FlushFails", "fsync@1=EIO", {"/M", "/L", "LOG"}, "", 3,
     {"A:%s%n.dat - copy could not be flushed to the diskette.\n",
      "Nothing copied.\n1 file not copied:\n  src/%s%n.dat: it could not be flushed to the "
      "volume: Input/output error\n"},
     "(200000 bytes)\nA:%s%n.dat - copy could not be flushed to the diskette.\n"
     "Nothing copied.\n1 file not copied:\n  src/%s%n.dat: it could not be flushed to the "
     "volume: Input/output error\n",
     -1, true},
    // The name is on the medium only once its directory is flushed: a
    // failed flush after the link is a copy not known to be there.
    {"DirectoryFlushFails", "fsync=EIO^link_open", {"/M"}, "", 3,
     {"A:%s%n.dat - copy could not be flushed to the diskette.\n",
      "1 file not copied:\n  src/%s%n.dat: it could not be flushed to the volume: "
      "Input/output error\n"},
     "", -1, true},
    // A read that ends before the file does (a lying file system): the copy
    // is short, so it is no copy of the source, which stays.
    {"SourceEndsEarly", "read@2=SHORT^openat:%s%n.dat@2", {"/M", "/L", "LOG"}, "", 3,
     // (How much it copied depends on which read the rule meets.)
     {"src/%s%n.dat - changed while copied; source kept.\n", "Copied 1 file (",
      " bytes) onto 1 diskette.\n1 file not copied:\n  src/%s%n.dat: it changed while it was "
      "copied; the source was kept\n"},
     " bytes) onto 1 diskette.\n1 file not copied:\n"
     "  src/%s%n.dat: it changed while it was copied; the source was kept\n",
     0, true},
    {"LogFromEnvironment", "openat:run.log=EACCES", {}, "", 2,
     {"Log file cannot be opened\n"}, "", 0, true},
    {"LogFromCommandLine", "openat:run.log=EACCES", {"/L", "LOG"}, "", 2,
     {"cannot be opened \n"}, "", 0, true},
    // Before the totals line: no account yet.
    {"NoMemoryForAName", "malloc@1=ENOMEM", {"/L", "LOG"}, "", 2,
     {"Out of memory during load_file_info\n"}, "Out of memory during load_file_info",
     0, true},
    {"NoMemoryForTheBuffers", "malloc@2=ENOMEM", {"/L", "LOG"}, "", 2,
     {"Cannot allocate buffer\nNothing copied.\n"}, "Cannot allocate buffer\nNothing copied.\n",
     0, true},
    {"FirstEvent", "pthread_mutex_init@1=EAGAIN", {"/L", "LOG"}, "", 11,
     {"1st\n"}, "/vol, 1474560 bytes\n", 0, true},
    {"SecondEvent", "pthread_cond_init@2=ENOMEM", {}, "", 12, {"2nd\n"}, "",
     0, true},
    {"ThirdEvent", "pthread_mutex_init@3=EAGAIN", {}, "", 11, {"3rd\n"}, "",
     0, true},
    {"ThreadStart", "pthread_create=EAGAIN", {"/L", "LOG"}, "", 2,
     {"Cannot start thread.\nThe writer thread: Resource temporarily unavailable\n"},
     "Cannot start thread.\nThe writer thread: Resource temporarily unavailable\nNothing "
     "copied.\n",
     0, true},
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

// Three files onto one folder volume under /M: a.dat (4 chunks), b.dat (2),
// then c.dat (1), by best fit. The first three writes are the pids in the
// lock files (the drive, its folder and the folder's file system); then
// the chunks (each copy is unnamed: no record line).
struct volume_run {
  temp_dir dir;
  std::string a = make_bytes(200000, 1), b = make_bytes(100000, 2), c = make_bytes(5000, 3);

  volume_run() {
    make_dir(dir.at("src"));
    make_dir(dir.at("vol"));
    write_file(dir.at("src/a.dat"), a);
    write_file(dir.at("src/b.dat"), b);
    write_file(dir.at("src/c.dat"), c);
  }
  run_result run(const char* faults, const char* keys, std::vector<std::string> args = {}) {
    run_options o;
    o.program = "pako_faulty";
    o.cwd = dir.path;
    o.args = args;
    for (const char* f : {"/M", "src/a.dat", "src/b.dat", "src/c.dat", "A:"}) o.args.push_back(f);
    o.env = {{"PAKO_FAULTS", faults},
             {"PAKO_DRIVE_A", dir.at("vol")},
             {"PAKO_DRIVE_A_SIZE", "1440K"}};
    o.input = keys;
    run_result r = run_program(o);
    EXPECT_EQ(r.err, "");  // sanitizer builds report here
    return r;
  }
  bool kept(const char* name) { return file_exists(dir.at(std::string("src/") + name)); }
};

// The volume's one flush fails: no copy takes its name, every file is
// listed, every source stays under /M, and no temporary is left. syncfs
// where it is enough, an fsync per copy elsewhere: both fail here.
TEST(VolumeFlush, FailsForEveryFileOfTheVolume) {
  volume_run v;
  run_result r = v.run("syncfs=EIO,fsync=EIO", "");
  EXPECT_EQ(r.status, 3) << r.out;
  for (const char* name : {"a.dat", "b.dat", "c.dat"}) {
    EXPECT_NE(r.out.find(std::string("A:") + name +
                         " - copy could not be flushed to the diskette.\n"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("  src/") + name +
                         ": it could not be flushed to the volume: Input/output error\n"),
              std::string::npos) << r.out;
    EXPECT_TRUE(v.kept(name)) << name;
  }
  EXPECT_NE(r.out.find("3 files not copied:\n"), std::string::npos) << r.out;
  EXPECT_EQ(list_dir(v.dir.at("vol")), std::vector<std::string>{});
}

// A write error in the volume's third file: the two copies before it are
// committed (under their names, their sources gone under /M) before the
// user answers; aborting then loses neither, and leaves no temporary.
TEST(VolumeFlush, CopiesBeforeAWriteErrorAreCommittedFirst) {
  volume_run v;
  run_result r = v.run("write@7=EIO", "a");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("<A>bort <R>etry <I>gnore\n"), std::string::npos) << r.out;
  EXPECT_EQ(list_dir(v.dir.at("vol")), (std::vector<std::string>{"a.dat", "b.dat"}));
  EXPECT_TRUE(read_file(v.dir.at("vol/a.dat")) == v.a);
  EXPECT_TRUE(read_file(v.dir.at("vol/b.dat")) == v.b);
  EXPECT_FALSE(v.kept("a.dat"));
  EXPECT_FALSE(v.kept("b.dat"));
  EXPECT_TRUE(v.kept("c.dat"));
}

// /V on a folder volume: every copy read back matches. One whose cached
// pages cannot be dropped cannot be read from the medium: the copies stay,
// said once not to be verified, listed, their sources kept, status 3.
TEST(VolumeFlush, VerifiedFolderVolume) {
  for (const char* faults : {"", "drop_cache=EINVAL"}) {
    const bool dropped = !*faults;
    volume_run v;
    run_result r = v.run(faults, "", {"/V"});
    EXPECT_EQ(r.status, dropped ? 0 : 3) << faults << "\n" << r.out;
    EXPECT_TRUE(read_file(v.dir.at("vol/a.dat")) == v.a) << faults;
    EXPECT_TRUE(read_file(v.dir.at("vol/c.dat")) == v.c) << faults;
    EXPECT_EQ(v.kept("b.dat"), !dropped) << faults;
    if (dropped) continue;
    const std::string said =
        "The diskette in drive A: cannot be read back past its own cached pages: Invalid "
        "argument; its copies are not verified.\n";
    EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(said, r.out.find(said) + 1), std::string::npos) << "said once";
    EXPECT_NE(r.out.find("3 files copied but not verified:\n  src/a.dat: its copy could not be "
                         "read back past its own cached pages: Invalid argument; the source "
                         "was kept\n"),
              std::string::npos)
        << r.out;
  }
}

// Where an open file cannot be linked under a name (no /proc), a copy
// that stayed unnamed until its commit could never take its name: every
// copy is named from the start, and each takes its name as it would.
TEST(Faults, NoLinkingOfOpenFilesNamesEveryCopy) {
  volume_run v;
  run_result r = v.run("fstatat:/proc/self/fd=ENOENT,link_open=ENOENT", "");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(list_dir(v.dir.at("vol")), (std::vector<std::string>{"a.dat", "b.dat", "c.dat"}));
  EXPECT_TRUE(read_file(v.dir.at("vol/a.dat")) == v.a);
  EXPECT_FALSE(v.kept("a.dat"));
}

// A copy that cannot be flushed (at the volume's end, before the change
// it would ask for) is taken away, and its space with it: the next file,
// which needs that space, goes onto the same volume.
TEST(Faults, AnUnflushedCopyLeavesItsSpace) {
  temp_dir dir;
  make_dir(dir.at("vol"));
  write_file(dir.at("a"), make_bytes(1000000, 1));  // largest: first
  write_file(dir.at("b"), make_bytes(900000, 2));
  run_options o = pako_run({"/P", "a", "b", "A:"}, dir.at("vol"), "1440K");
  o.program = "pako_faulty";
  o.cwd = dir.path;
  o.env.push_back({"PAKO_FAULTS", "syncfs@1=EIO,fsync@1=EIO"});  // the volume's one flush
  run_result r = run_program(o);  // no keys: a prompt for a volume would end it
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_NE(r.out.find("A:a - copy could not be flushed to the diskette.\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(list_dir(dir.at("vol")), std::vector<std::string>{"b"});
}

}  // namespace
}  // namespace pako::test
