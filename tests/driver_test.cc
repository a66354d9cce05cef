// The program as a user starts it: banner, usage, the drive argument, the
// option sources, the totals line and the exit statuses.
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/harness.h"

namespace pako::test {
namespace {

const char kBanner[] = "PAKO V3: packs files onto the fewest diskettes\n";
// The closing account of a run that had nothing to copy.
const char kNothing[] = "Nothing copied.\n";

const char kUsage[] =
    "PAKO copies selected files onto diskettes so that\n"
    "they would take up the least number of diskettes.\n\n"
    "Usage:   PAKO  [options] wildcard_file_specs  destination_drive\n"
    "Options: /P    Prompt. Stops drive for diskette changes\n"
    "         /M    Move file. Deletes file afer successful copy\n"
    "         /L file  Logs progress to filename\n"
    "         /H secs  Try Harder:Uses advanced algorithm to limit diskettes\n"
    "                  secs defaults to 15 seconds of processing.\n"
    "         /W    Wipes (erases all files) on target diskette\n\n"
    "Example: PAKO *.* C:\\NEW\\*.ZOO D:\\*.ZIP A:\n"
    "Options can also be specified via PAKOCMD environment variable\n"
    "Example: SET PAKOCMD=/P /H 30\n"
    "The SET command can be put in CONFIG.SYS\n\n";

run_result pako(std::vector<std::string> args,
                std::vector<std::pair<std::string, std::string>> env = {},
                const std::string& cwd = "") {
  run_options o;
  o.args = std::move(args);
  o.env = std::move(env);
  o.cwd = cwd;
  return run_program(o);
}

TEST(Driver, NoArgumentsPrintsUsage) {
  temp_dir dir;
  std::string log = dir.at("env.log");
  run_result r = pako({}, {{"PAKOCMD", "L" + log}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, std::string(kBanner) + kUsage);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(file_exists(log));  // PAKOCMD is not read
}

TEST(Driver, HelpAndVersionAsTheOnlyArgument) {
  temp_dir dir;
  std::string log = dir.at("env.log");
  run_result version = pako({"--version"}, {{"PAKOCMD", "L" + log}});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "pako " PAKO_VERSION "\n");
  EXPECT_EQ(version.err, "");
  EXPECT_TRUE(std::string(PAKO_VERSION).find_first_not_of("0123456789.") ==
              std::string::npos) << PAKO_VERSION;

  run_result help = pako({"--help"}, {{"PAKOCMD", "L" + log}});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  std::string head = std::string(kBanner) + kUsage;
  ASSERT_EQ(help.out.substr(0, head.size()), head);
  std::string more = help.out.substr(head.size());
  for (const char* text : {"PAKO_DRIVE_<L> ", "PAKO_DRIVE_<L>_SIZE", "man pako"})
    EXPECT_NE(more.find(text), std::string::npos) << text << " in\n" << more;
  EXPECT_EQ(more.back(), '\n');
  EXPECT_FALSE(file_exists(log));  // PAKOCMD is not read

  // The other conventions' spellings say the same.
  for (const char* other : {"-h", "-?", "/?"})
    EXPECT_EQ(pako({other}).out, help.out) << other;
  EXPECT_EQ(pako({"-V"}).out, version.out);
}

// An argument that starts with "-" and names no file is an option of some
// other convention: refused with the usage line (status 1) before anything
// is read or opened. A file of such a name is a file; a value of /L or /H
// is no option.
TEST(Driver, DashArgumentsThatNameNoFileAreRefused) {
  temp_dir dir;
  make_dir(dir.at("vol"));
  write_file(dir.at("a"), "a");
  write_file(dir.at("-n"), "dash");
  const std::string log = dir.at("env.log");
  std::vector<std::pair<std::string, std::string>> env = {
      {"PAKO_DRIVE_A", dir.at("vol")}, {"PAKO_DRIVE_A_SIZE", "1440K"}, {"PAKOCMD", "L" + log}};
  for (const char* arg : {"-x", "-h", "--force", "-"}) {
    run_result r = pako({arg, "a", "A:"}, env, dir.path);
    EXPECT_EQ(r.status, 1) << arg;
    EXPECT_EQ(r.out, std::string(kBanner) + arg +
                         " is no switch and no file: switches start with /, and pako -h lists "
                         "them\n"
                         "Usage:   PAKO  [options] wildcard_file_specs  destination_drive\n")
        << arg;
    EXPECT_FALSE(file_exists(log)) << arg;
  }
  EXPECT_EQ(list_dir(dir.at("vol")), std::vector<std::string>{});
  run_result r = pako({"-n", "/H", "-5", "/L", "-run.log", "a", "A:"}, env, dir.path);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(list_dir(dir.at("vol")), (std::vector<std::string>{"-n", "a"}));
  EXPECT_TRUE(file_exists(dir.at("-run.log")));
}

// Beside other arguments --help and --version are names like any other.
TEST(Driver, FilesNamedLikeHelpAreCopied) {
  temp_dir dir;
  make_dir(dir.at("vol"));
  write_file(dir.at("--help"), "help");
  write_file(dir.at("--version"), "version");
  std::vector<std::pair<std::string, std::string>> env = {
      {"PAKO_DRIVE_A", dir.at("vol")}, {"PAKO_DRIVE_A_SIZE", "1440K"}};
  run_result r = pako({"--help", "--version", "A:"}, env, dir.path);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.substr(0, sizeof kBanner - 1), kBanner);
  EXPECT_NE(r.out.find("11 bytes in 2 files.\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(dir.at("vol/--help")), "help");
  EXPECT_EQ(read_file(dir.at("vol/--version")), "version");

  // Not the only argument, and not a drive: the usual refusal.
  run_result two = pako({"--help", "--version"}, env, dir.path);
  EXPECT_EQ(two.status, 2);
  EXPECT_EQ(two.out, std::string(kBanner) + "Last parameter must be a driver letter\n");
}

TEST(Driver, LastArgumentMustNameADrive) {
  temp_dir dir;
  write_file(dir.at("file.txt"), "x");
  std::string log = dir.at("env.log");
  for (const char* last : {"A", "/P", "file.txt", "", "AB:", ":"}) {
    run_result r = pako({"file.txt", last}, {{"PAKOCMD", "L" + log}}, dir.path);
    EXPECT_EQ(r.status, 2) << last;
    EXPECT_EQ(r.out, std::string(kBanner) +
                         "Last parameter must be a driver letter\n") << last;
    EXPECT_FALSE(file_exists(log)) << last;
  }
}

TEST(Driver, DriveAloneCopiesNothing) {
  for (const char* drive : {"A:", "a:", "A:\\SOME\\PATH"}) {
    run_result r = pako({drive});
    EXPECT_EQ(r.status, 0) << drive;
    EXPECT_EQ(r.out, std::string(kBanner) + "0 bytes in 0 files.\n" + kNothing) << drive;
    EXPECT_EQ(r.err, "");
  }
}

TEST(Driver, EnvironmentWarningsComeFirst) {
  run_result r = pako({"A:"}, {{"PAKOCMD", "pmw"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kBanner) +
                       "p character in the environment ignored.\n"
                       "m character in the environment ignored.\n"
                       "w character in the environment ignored.\n"
                       "0 bytes in 0 files.\n" +
                       kNothing);
}

// PAKOCMD forms, seen where they show: the wipe's line, the planner's
// seconds, a moved source, and the warnings.
TEST(Driver, EnvironmentFormsTakeEffect) {
  struct {
    const char* value;
    std::vector<std::string> shown;  // in this order
    bool wiped, moved;
  } cases[] = {
      {"PMW", {}, true, true},
      {"/P/M/W", {}, true, true},
      {"P M W", {}, true, true},
      {"pmw", {"p character", "m character", "w character"}, false, false},
      {"H30", {"Trying for 30 seconds"}, false, false},
      {"H 30", {"Trying for 30 seconds"}, false, false},
      {"/H30", {"Trying for 30 seconds"}, false, false},
      {"H  30",
       {"3 character in the environment ignored.\n",
        "0 character in the environment ignored.\n", "Trying for 30 seconds"},
       false, false},
      {"HM", {"Trying for 15 seconds"}, false, false},   // M is the value
      {"H W", {"Trying for 15 seconds"}, false, false},  // so is W
  };
  for (auto& c : cases) {
    temp_dir dir;
    make_dir(dir.at("vol"));
    write_file(dir.at("one"), "1");
    run_result r = pako({"one", "A:"},
                        {{"PAKOCMD", c.value},
                         {"PAKO_DRIVE_A", dir.at("vol")},
                         {"PAKO_DRIVE_A_SIZE", "1440K"}},
                        dir.path);
    EXPECT_EQ(r.status, 0) << c.value << "\n" << r.out;
    size_t at = 0;
    for (const std::string& text : c.shown) {
      at = r.out.find(text, at);
      ASSERT_NE(at, std::string::npos) << c.value << ": " << text << "\n" << r.out;
    }
    EXPECT_EQ(r.out.find("Deleting all files on A:\n") != std::string::npos,
              c.wiped) << c.value;
    EXPECT_EQ(!file_exists(dir.at("one")), c.moved) << c.value;
    EXPECT_EQ(read_file(dir.at("vol/one")), "1") << c.value;
  }
}

TEST(Driver, FilesThatAllFitGoLargestFirst) {
  temp_dir dir;
  make_dir(dir.at("vol"));
  const std::pair<const char*, size_t> files[] = {
      {"s10", 10}, {"s4000", 4000}, {"s3000", 3000}, {"s2000", 2000}, {"t4000", 4000}};
  std::vector<std::string> args{"/L", dir.at("run.log")};
  for (auto& [name, size] : files) {
    write_file(dir.at(name), std::string(size, 'x'));
    args.push_back(name);
  }
  args.push_back("A:");
  run_result r = pako(args, {{"PAKO_DRIVE_A", dir.at("vol")},
                             {"PAKO_DRIVE_A_SIZE", "1440K"}},
                      dir.path);
  EXPECT_EQ(r.status, 0) << r.out;
  // Equal sizes: the later argument first.
  EXPECT_EQ(read_file(dir.at("run.log")),
            "13010 bytes in 5 files.\n"
            "Diskette in drive A: the folder " + dir.at("vol") + ", 1474560 bytes\n"
            "t4000 (4000 bytes)\n"
            "s4000 (4000 bytes)\n"
            "s3000 (3000 bytes)\n"
            "s2000 (2000 bytes)\n"
            "s10 (10 bytes)\n"
            "Copied 5 files (13010 bytes) onto 1 diskette.\n");
}

// Both ways of choosing the next file (the scan, and the index a raised
// PAKO_MAX_FILES brings): a file of exactly a blank volume's size fills it,
// and an empty drive is asked for, never copied onto.
TEST(Driver, AVolumeFullToTheByteAndAnEmptyDrive) {
  for (const char* max_files : {"", "100000"}) {
    temp_dir dir;
    make_dir(dir.at("vol"));
    write_file(dir.at("whole"), make_bytes(1474560, 1));  // 1440K
    std::vector<std::pair<std::string, std::string>> env = {
        {"PAKO_DRIVE_A", dir.at("vol")}, {"PAKO_DRIVE_A_SIZE", "1440K"},
        {"PAKO_MAX_FILES", max_files}};
    run_result r = pako({"whole", "A:"}, env, dir.path);
    EXPECT_EQ(r.status, 0) << max_files << r.out;
    EXPECT_EQ(read_file(dir.at("vol/whole")), make_bytes(1474560, 1)) << max_files;

    env[0].second = dir.at("missing");
    r = pako({"/P", "whole", "A:"}, env, dir.path);  // no key: the prompt ends it
    EXPECT_EQ(r.status, 2) << max_files << r.out;
    EXPECT_NE(r.out.find("Insert new diskette in drive A:\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("cannot be opened"), std::string::npos) << max_files << r.out;
  }
}

TEST(Driver, AdmissionLimitsAndDuplicates) {
  temp_dir dir;
  write_file(dir.at("empty"), "");
  write_file(dir.at("one"), "1");
  write_file(dir.at("max"), std::string(3500000, 'm'));
  write_file(dir.at("over"), std::string(3500001, 'o'));
  make_dir(dir.at("sub"));
  std::string log = dir.at("run.log");
  // Switches that are not switches, a missing file, a directory and a
  // bare number after /H are all passed over without a message. A host
  // path that starts like a switch ("/p...") is a file name. A file named
  // again, by any path, is the entry it already has.
  run_result r = pako({"/L", log, "/X", "/", "missing", "sub", "empty", "one",
                       "max", "over", "one", "/H", "30", "/p", "/Prompt",
                       "/P/M", "/proc/self/cwd/one", "B:"},
                      {}, dir.path);
  EXPECT_EQ(r.status, 2);  // drive B: is not mapped
  EXPECT_EQ(r.out.substr(0, r.out.find('\n', sizeof kBanner) + 1),
            std::string(kBanner) + "3500001 bytes in 2 files.\n");
  EXPECT_EQ(read_file(log).substr(0, 26), "3500001 bytes in 2 files.\n");
}

TEST(Driver, UnmappedDriveEndsTheRunNamingTheVariable) {
  temp_dir dir;
  write_file(dir.at("one"), "1");
  run_result r = pako({"one", "Q:"}, {}, dir.path);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("PAKO_DRIVE_Q"), std::string::npos) << r.out;
  // Nothing to copy and nothing to wipe: the drive is never needed.
  EXPECT_EQ(pako({"Q:"}).status, 0);
  EXPECT_EQ(pako({"Q:"}, {{"PAKOCMD", "W"}}).status, 2);

  // A size that is no size makes every query fail: no diskette could ever
  // be found there, so the run ends instead of watching for one.
  run_options o;
  o.args = {"one", "A:"};
  o.env = {{"PAKO_DRIVE_A", dir.path}, {"PAKO_DRIVE_A_SIZE", "big"}};
  o.cwd = dir.path;
  r = run_program(o);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("set PAKO_DRIVE_A_SIZE to"), std::string::npos) << r.out;
}

// Files larger than the volume (its whole capacity, whatever is on it) are
// passed over with a message and the run ends normally, the sources left
// alone under /M: no volume of the kind could ever take them, so nothing is
// waited for (automatic mode) or asked for (/P, where the end of input would
// end the run with 2).
TEST(Driver, OnlyTooLargeFilesLeftEndsTheRun) {
  const char kSkip[] = "big is larger than your diskette size - skipping\n";
  struct too_large_case {
    const char* name;
    std::vector<std::string> args;
    const char* size;
    bool not_blank;  // the volume holds a file already
  } cases[] = {
      {"blank, prompting", {"/P", "/M", "big", "A:"}, "10K", false},
      {"not blank, watching", {"/M", "big", "A:"}, "10K", true},
      {"not blank, prompting, one that fits", {"/P", "/M", "fits", "big", "A:"}, "10K", true},
      {"capacity 0, watching", {"/M", "big", "A:"}, "0", false},
      {"capacity 0, /H", {"/H", "1", "/M", "big", "A:"}, "0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    make_dir(dir.at("vol"));
    write_file(dir.at("big"), make_bytes(12000, 1));
    write_file(dir.at("fits"), make_bytes(3000, 2));
    if (c.not_blank) write_file(dir.at("vol/old"), make_bytes(5000, 3));
    run_options o;
    o.args = c.args;
    o.env = {{"PAKO_DRIVE_A", dir.at("vol")}, {"PAKO_DRIVE_A_SIZE", c.size}};
    o.cwd = dir.path;
    o.timeout_seconds = 20;
    run_result r = run_program(o);
    EXPECT_FALSE(r.timed_out) << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(kSkip), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("diskette in drive"), std::string::npos) << r.out;
    EXPECT_TRUE(file_exists(dir.at("big")));
    EXPECT_EQ(file_exists(dir.at("vol/fits")), !file_exists(dir.at("fits")));
  }
}

TEST(Driver, BothSourcesNamingALog) {
  temp_dir dir;
  std::string env_log = dir.at("env.log"), cmd_log = dir.at("cmd.log");
  write_file(env_log, "stale");
  run_result r = pako({"/L", cmd_log, "A:"}, {{"PAKOCMD", "L" + env_log}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(env_log), "");
  EXPECT_EQ(read_file(cmd_log), std::string("0 bytes in 0 files.\n") + kNothing);
}

TEST(Driver, LogBeforeTheDriveTakesItsName) {
  temp_dir dir;
  run_result r = pako({"/L", "A:"}, {}, dir.path);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(dir.at("A:")), std::string("0 bytes in 0 files.\n") + kNothing);
}

// A file at the root of the host whose name starts like a switch is a file:
// taken as /L it would empty the next argument (here a file named like the
// drive argument) as its log, and the file itself would not be copied.
TEST(Driver, SwitchLikeFileAtTheRootIsAFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the file lies in /";
  std::string root_file = "/Lpako-driver-test-" + std::to_string(getpid());
  write_file(root_file, "from the root");
  struct remover {
    std::string path;
    ~remover() { unlink(path.c_str()); }
  } remove_it{root_file};
  temp_dir dir;
  make_dir(dir.at("vol"));
  write_file(dir.at("A:"), "keep me");
  run_result r = pako({root_file, "A:"},
                      {{"PAKO_DRIVE_A", dir.at("vol")}, {"PAKO_DRIVE_A_SIZE", "1440K"}},
                      dir.path);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("13 bytes in 1 files.\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(dir.at("A:")), "keep me");
  EXPECT_EQ(read_file(dir.at("vol") + root_file), "from the root");
}

// A name with a further "/" is a file, found or not, whatever its first
// letter: a missing "/Music/x" is passed over, never taken for /M (which
// would delete the sources) or /W (which would wipe the volume).
TEST(Driver, SlashedNamesAreFilesNotSwitches) {
  for (const char* name : {"/Music/none.mp3", "/Work/none", "/p/none"}) {
    temp_dir dir;
    make_dir(dir.at("vol"));
    write_file(dir.at("vol/old.txt"), "on the volume");
    write_file(dir.at("one"), "1");
    run_result r = pako({name, "one", "A:"},
                        {{"PAKO_DRIVE_A", dir.at("vol")}, {"PAKO_DRIVE_A_SIZE", "1440K"}},
                        dir.path);
    EXPECT_EQ(r.status, 0) << name << r.out;
    EXPECT_EQ(read_file(dir.at("one")), "1") << name;
    EXPECT_EQ(list_dir(dir.at("vol")), (std::vector<std::string>{"old.txt", "one"})) << name;
  }
}

TEST(Driver, LogThatCannotBeOpened) {
  run_result env = pako({"A:"}, {{"PAKOCMD", "L/nonexistent/x.log"}});
  EXPECT_EQ(env.status, 2);
  // The text's line, then the name and the system's reason.
  EXPECT_EQ(env.out, std::string(kBanner) + "Log file cannot be opened\n" +
                         "Log file /nonexistent/x.log: No such file or directory\n");
  run_result cmd = pako({"/L", "/nonexistent/x.log", "A:"});
  EXPECT_EQ(cmd.status, 2);
  EXPECT_EQ(cmd.out, std::string(kBanner) + "Log file /nonexistent/x.log cannot be opened \n" +
                         "Log file /nonexistent/x.log: No such file or directory\n");
  run_result trailing = pako({"A:"}, {{"PAKOCMD", "P L"}});
  EXPECT_EQ(trailing.status, 2);
  EXPECT_EQ(trailing.out,
            std::string(kBanner) + "Log file cannot be opened\nL names no log file\n");
}

TEST(Driver, TooLongValuesEndTheRun) {
  temp_dir dir;
  std::string long_name = dir.at(std::string(250, 'n'));
  std::string env_log = dir.at("env.log");
  run_result log = pako({"/L", long_name, "A:"}, {{"PAKOCMD", "L" + env_log}});
  EXPECT_EQ(log.status, 2);
  EXPECT_EQ(log.out, std::string(kBanner) +
                         "Log file name is longer than 255 characters\n");
  EXPECT_TRUE(file_exists(env_log));
  EXPECT_EQ(read_file(env_log), "") << "an earlier log receives nothing more";
  run_result env = pako({"A:"}, {{"PAKOCMD", std::string(256, 'P')}});
  EXPECT_EQ(env.status, 2);
  EXPECT_EQ(env.out, std::string(kBanner) +
                         "PAKOCMD is longer than 255 characters\n");
  // 255 characters are still fine.
  EXPECT_EQ(pako({"A:"}, {{"PAKOCMD", std::string(255, 'P')}}).status, 0);
}

TEST(Driver, MoreFilesThanTheTableHolds) {
  temp_dir dir;
  std::vector<std::string> args;
  for (int i = 0; i <= 6000; i++) {
    std::string name = "f" + std::to_string(i);
    write_file(dir.at(name), "x");
    args.push_back(name);
  }
  args.push_back("A:");
  run_result r = pako(args, {}, dir.path);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, std::string(kBanner) +
                       "Too many files: at most 6000 can be copied in one run: "
                       "PAKO_MAX_FILES sets how many\n");
  args.erase(args.begin());  // exactly 6000
  r = pako(args, {}, dir.path);
  EXPECT_NE(r.out.find("6000 bytes in 6000 files.\n"), std::string::npos);
}

TEST(Driver, TotalsAbove4GiB) {
  temp_dir dir;
  std::vector<std::string> args;
  // Sparse files: their length counts, they take no space.
  for (int i = 0; i < 1300; i++) {
    std::string name = dir.at("s" + std::to_string(i));
    FILE* f = fopen(name.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ftruncate(fileno(f), 3500000), 0);
    fclose(f);
    args.push_back(name);
  }
  args.push_back("Q:");
  run_result r = pako(args);
  EXPECT_NE(r.out.find("4550000000 bytes in 1300 files.\n"), std::string::npos)
      << r.out.substr(0, 200);
}

}  // namespace
}  // namespace pako::test
