// Hostile input end to end: odd file names, every byte in PAKOCMD, odd last
// arguments, arguments that are no plain file, and sources that collide with
// each other or with the volume. None may crash or hang the program, change
// what a format prints, or touch anything but the volume and the log.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/harness.h"

namespace pako::test {
namespace {

const char kBanner[] = "PAKO V3: packs files onto the fewest diskettes\n";

// A temp tree: the volume (drive A:, a 1440K folder volume) and sources.
struct tree {
  temp_dir dir;
  std::string vol = dir.at("vol");
  std::string log = dir.at("pako.log");
  tree() { make_dir(vol); }
};

run_result pako(const tree& t, std::vector<std::string> args,
                std::vector<std::pair<std::string, std::string>> env = {}) {
  run_options o;
  o.args = std::move(args);
  o.env = std::move(env);
  o.env.push_back({"PAKO_DRIVE_A", t.vol});
  o.env.push_back({"PAKO_DRIVE_A_SIZE", "1440K"});
  o.cwd = t.dir.path;
  return run_program(o);
}

// Ended by the program itself, with one of its own statuses.
void expect_clean_end(const run_result& r) {
  EXPECT_FALSE(r.timed_out) << r.out;
  EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 2 || r.status == 3 ||
              r.status == 22)
      << "status " << r.status << "\n" << r.out;
  EXPECT_EQ(r.err, "");
}

// Everything under a directory, without following links: type, mode and
// contents (link target for a link; nothing is read but plain files).
using snapshot = std::map<std::string, std::string>;

void snap(const std::string& root, const std::string& rel, snapshot* out) {
  std::string path = rel.empty() ? root : root + "/" + rel;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  std::string v = std::to_string(st.st_mode) + ":";
  if (S_ISREG(st.st_mode)) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    v += fd < 0 ? "(unreadable)" : read_file(path);
    if (fd >= 0) close(fd);
  } else if (S_ISLNK(st.st_mode)) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    v += std::string(buf, n > 0 ? n : 0);
  }
  (*out)[rel] = v;
  if (S_ISDIR(st.st_mode))
    for (auto& n : list_dir(path))
      snap(root, rel.empty() ? n : rel + "/" + n, out);
}

snapshot take(const tree& t) {
  snapshot s;
  snap(t.dir.path, "", &s);
  s.erase("");  // the temp dir's own entry changes with what is made in it
  return s;
}

// Only the volume and the log may differ.
void expect_untouched(const snapshot& before, const snapshot& after) {
  auto outside = [](const std::string& p) {
    return p != "vol" && p.rfind("vol/", 0) != 0 && p != "pako.log";
  };
  for (auto& [p, v] : before) {
    if (!outside(p)) continue;
    auto it = after.find(p);
    EXPECT_TRUE(it != after.end() && it->second == v) << "changed: " << p;
  }
  for (auto& [p, v] : after) {
    if (outside(p)) {
      EXPECT_TRUE(before.count(p)) << "created: " << p;
    }
  }
}

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// A file's contents against the bytes it should hold, told briefly.
testing::AssertionResult holds(const std::string& path,
                               const std::string& bytes) {
  std::string got = read_file(path);
  if (got == bytes) return testing::AssertionSuccess();
  size_t same = 0;
  while (same < got.size() && same < bytes.size() && got[same] == bytes[same])
    same++;
  return testing::AssertionFailure()
         << path << " holds " << got.size() << " bytes, want " << bytes.size()
         << "; they differ from byte " << same;
}

std::string totals(uint64_t bytes, uint32_t files) {
  return std::to_string(bytes) + " bytes in " + std::to_string(files) +
         " files.\n";
}

TEST(Hostile, NamesAreDataNeverFormats) {
  tree t;
  std::vector<std::string> names = {
      "with space.txt", "100%", "%s%n%x", "%d%%%c%p", "new\nline", "tab\there",
      "caf\xc3\xa9", "hi\xe9\xff\x80", "-dash", "back\\slash",
      // Escape sequences and line breaks that would clear the screen,
      // rewrite the line or forge a log line if shown as they are; C1 ones
      // set a window title in an 8-bit terminal (raw OSC ... ST) or clear
      // it (CSI), raw or in their UTF-8 form.
      "\x1b[2J\x1b[Hclear", "cr\rover", "x\n---- Continuing on new diskette.. ---- \ny",
      "del\x7f", "osc\x9d" "0;title\x9c", "csi\xc2\x9b" "2J", "\xd0\x90\xe2\x82\xac"};
  // How each is shown: every control character as '?'; a name not listed
  // is shown as it is.
  const std::map<std::string, std::string> shown_as = {
      {"new\nline", "new?line"}, {"tab\there", "tab?here"}, {"hi\xe9\xff\x80", "hi\xe9\xff?"},
      {"\x1b[2J\x1b[Hclear", "?[2J?[Hclear"}, {"cr\rover", "cr?over"},
      {"x\n---- Continuing on new diskette.. ---- \ny", "x?---- Continuing on new diskette.. ---- ?y"},
      {"del\x7f", "del?"}, {"osc\x9d" "0;title\x9c", "osc?0;title?"}, {"csi\xc2\x9b" "2J", "csi?2J"}};
  // A name of 255 bytes, the most a Linux name may hold, deep enough that the
  // path passes 255 characters.
  std::string deep;
  for (int i = 0; i < 4; i++) {
    deep += std::string(60, static_cast<char>('p' + i)) + "/";
    make_dir(t.dir.at(deep));
  }
  names.push_back(deep + std::string(255, 'n'));
  ASSERT_GT(names.back().size(), 255u);

  uint64_t total = 0;
  std::vector<std::string> contents;
  for (size_t i = 0; i < names.size(); i++) {
    contents.push_back(make_bytes(1000 + 997 * i, static_cast<uint32_t>(i)));
    write_file(t.dir.at(names[i]), contents[i]);
    total += contents[i].size();
  }
  snapshot before = take(t);
  std::vector<std::string> args = {"/L", t.log};
  args.insert(args.end(), names.begin(), names.end());
  args.push_back("A:");
  run_result r = pako(t, args);

  expect_clean_end(r);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.substr(0, std::string(kBanner).size() +
                                totals(total, names.size()).size()),
            kBanner + totals(total, names.size()));
  std::string log = read_file(t.log);
  EXPECT_EQ(log.substr(0, totals(total, names.size()).size()),
            totals(total, names.size()));
  for (size_t i = 0; i < names.size(); i++) {
    std::string size = " (" + std::to_string(contents[i].size()) + " bytes)";
    // Control characters are shown as '?'; the file keeps its own name.
    auto as = shown_as.find(names[i]);
    const std::string shown = as == shown_as.end() ? names[i] : as->second;
    EXPECT_TRUE(contains(r.out, " " + shown + size + "\r")) << names[i];
    EXPECT_TRUE(contains(log, shown + size + "\n")) << names[i];
    std::string base = names[i].substr(names[i].find_last_of("/\\") + 1);
    EXPECT_TRUE(holds(t.vol + "/" + base, contents[i])) << names[i];
  }
  // Nothing but the banner, the totals, the progress lines' own "\r" and
  // "\n" and the account reach the terminal (C1 bytes only within UTF-8
  // characters); the log holds one line per file besides the totals, the
  // volume's and the account's.
  for (size_t i = 0; i < r.out.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(r.out[i]);
    const bool c1 = c >= 0x80 && c <= 0x9f && !(i > 0 && static_cast<unsigned char>(r.out[i - 1]) >= 0xc3);
    EXPECT_TRUE((c >= 0x20 && c != 0x7f && !c1) || c == '\r' || c == '\n')
        << "control byte " << int(c) << " on the console";
  }
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), long(names.size() + 3)) << log;
  EXPECT_FALSE(contains(log, "\n----")) << log;
  expect_untouched(before, take(t));
}

TEST(Hostile, NameWithAColonIsSkippedAndKept) {
  tree t;
  write_file(t.dir.at("odd:name"), "colon");
  snapshot before = take(t);
  run_result r = pako(t, {"/M", "odd:name", "A:"});
  expect_clean_end(r);
  EXPECT_TRUE(contains(r.out, "A:odd:name - file cannot be opened.\n")) << r.out;
  EXPECT_EQ(read_file(t.dir.at("odd:name")), "colon");  // kept under /M
  EXPECT_EQ(list_dir(t.vol), std::vector<std::string>{});
  expect_untouched(before, take(t));
}

TEST(Hostile, EveryByteInPakocmd) {
  tree t;
  // Each byte that is no switch, no slash and no white space: one warning
  // line each, in order, and nothing else; a control byte (C0, DEL, C1)
  // shown as '?', never raw.
  std::string value, warnings;
  for (int b = 1; b <= 255; b++) {
    char c = static_cast<char>(b);
    if (std::string("PMWHLNVS/ \t\n\v\f\r").find(c) != std::string::npos) continue;
    value += c;
    const bool control = b < 0x20 || (b >= 0x7f && b <= 0x9f);
    warnings += std::string(1, control ? '?' : c) + " character in the environment ignored.\n";
  }
  ASSERT_LE(value.size(), 255u);
  snapshot before = take(t);
  run_result r = pako(t, {"A:"}, {{"PAKOCMD", value}});
  expect_clean_end(r);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kBanner + warnings + totals(0, 0) + "Nothing copied.\n");

  // Slash and white space are passed over without a word.
  r = pako(t, {"A:"}, {{"PAKOCMD", "/ \t\n\v\f\r//"}});
  expect_clean_end(r);
  EXPECT_EQ(r.out, kBanner + totals(0, 0) + "Nothing copied.\n");
  expect_untouched(before, take(t));
}

TEST(Hostile, OddLastArguments) {
  tree t;
  write_file(t.dir.at("f"), "data");
  snapshot before = take(t);
  for (const char* last : {"A", ":", "\xe9", "::", "\xe9:", "1:"}) {
    run_result r = pako(t, {"f", last});
    expect_clean_end(r);
    EXPECT_EQ(r.status, 2) << last;
    if (std::string(last).size() < 2 || last[1] != ':') {
      EXPECT_EQ(r.out, std::string(kBanner) +
                           "Last parameter must be a driver letter\n") << last;
    }
  }
  EXPECT_EQ(list_dir(t.vol), std::vector<std::string>{});
  expect_untouched(before, take(t));
}

bool can_read(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

TEST(Hostile, ArgumentsThatAreNoPlainFile) {
  tree t;
  write_file(t.dir.at("plain"), make_bytes(3000, 1));
  make_dir(t.dir.at("adir"));
  ASSERT_EQ(mkfifo(t.dir.at("fifo").c_str(), 0644), 0);
  write_file(t.dir.at("locked"), make_bytes(2000, 2));
  chmod(t.dir.at("locked").c_str(), 0);
  ASSERT_EQ(symlink("plain", t.dir.at("tofile").c_str()), 0);
  ASSERT_EQ(symlink("adir", t.dir.at("todir").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", t.dir.at("dangling").c_str()), 0);
  ASSERT_EQ(symlink("loop", t.dir.at("loop").c_str()), 0);
  ASSERT_EQ(symlink("fifo", t.dir.at("tofifo").c_str()), 0);
  // Root reads a file of mode 000 anyway; assert what holds either way.
  bool locked_readable = can_read(t.dir.at("locked"));

  snapshot before = take(t);
  run_result r = pako(t, {"/L", t.log, "adir", "adir/", "/dev/null", "/dev/zero",
                          "fifo", "tofifo", "locked", "tofile", "todir",
                          "dangling", "loop", "plain", "A:"});
  expect_clean_end(r);
  EXPECT_EQ(r.status, 0) << r.out;
  // tofile and plain are one file: the first naming of it is the entry.
  std::string want = locked_readable ? totals(2000 + 3000, 2) : totals(3000, 1);
  EXPECT_TRUE(contains(r.out, want)) << r.out;
  EXPECT_TRUE(holds(t.vol + "/tofile", make_bytes(3000, 1)));
  std::vector<std::string> on_vol = {"tofile"};
  if (locked_readable) {
    EXPECT_TRUE(holds(t.vol + "/locked", make_bytes(2000, 2)));
    on_vol = {"locked", "tofile"};
  }
  EXPECT_EQ(list_dir(t.vol), on_vol);
  expect_untouched(before, take(t));
}

// Links on the volume that lead out of it: no source is read through them,
// and the wipe deletes the links, never what they name.
TEST(Hostile, LinksOnTheVolumeNeverReachOutside) {
  tree t;
  make_dir(t.dir.at("keep"));
  make_dir(t.dir.at("keep/sub"));
  write_file(t.dir.at("keep/f"), "outside");
  write_file(t.dir.at("keep/sub/g"), "deeper");
  write_file(t.dir.at("plain"), make_bytes(3000, 3));
  ASSERT_EQ(symlink("../keep", (t.vol + "/dirlink").c_str()), 0);
  ASSERT_EQ(symlink("../keep/f", (t.vol + "/filelink").c_str()), 0);
  snapshot before = take(t);
  run_result r = pako(t, {"/W", "A:filelink", "A:dirlink\\f", "A:/dirlink/f",
                          "plain", "A:"});
  expect_clean_end(r);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, totals(3000, 1))) << r.out;
  EXPECT_EQ(list_dir(t.vol), std::vector<std::string>{"plain"});
  EXPECT_TRUE(holds(t.vol + "/plain", make_bytes(3000, 3)));
  expect_untouched(before, take(t));
}

// Two sources with one base name meet on one volume under one name.
struct twins {
  tree t;
  std::string one = make_bytes(5000, 11), two = make_bytes(7000, 12);
  twins() {
    make_dir(t.dir.at("dir1"));
    make_dir(t.dir.at("dir2"));
    write_file(t.dir.at("dir1/a.txt"), one);
    write_file(t.dir.at("dir2/a.txt"), two);
  }
  // Whether some file on the volume holds these bytes.
  bool on_volume(const std::string& bytes) const {
    for (auto& n : list_dir(t.vol))
      if (read_file(t.vol + "/" + n) == bytes) return true;
    return false;
  }
};

// The second copy must not replace the first on the volume while the log
// records both copies as made.
TEST(Hostile, SameBaseNameEveryLoggedCopySurvives) {
  twins w;
  // /P: a diskette change, if the fix asks for one, ends at the end of input.
  run_result r = pako(w.t, {"/P", "/L", w.t.log, "dir1/a.txt", "dir2/a.txt", "A:"});
  expect_clean_end(r);
  std::string log = read_file(w.t.log);
  if (contains(log, "dir1/a.txt (5000 bytes)\n")) {
    EXPECT_TRUE(w.on_volume(w.one)) << "the copy of dir1/a.txt is gone\n"
                                    << r.out;
  }
  if (contains(log, "dir2/a.txt (7000 bytes)\n")) {
    EXPECT_TRUE(w.on_volume(w.two)) << "the copy of dir2/a.txt is gone\n"
                                    << r.out;
  }
}

// Under /M the first source is deleted after its copy; its only copy must
// then not be replaced by the second file.
TEST(Hostile, SameBaseNameUnderMoveLosesNoData) {
  twins w;
  run_result r = pako(w.t, {"/P", "/M", "dir1/a.txt", "dir2/a.txt", "A:"});
  expect_clean_end(r);
  EXPECT_TRUE(holds(w.t.dir.at("dir1/a.txt"), w.one) || w.on_volume(w.one))
      << "dir1/a.txt is gone and so is its copy\n" << r.out;
  EXPECT_TRUE(holds(w.t.dir.at("dir2/a.txt"), w.two) || w.on_volume(w.two))
      << "dir2/a.txt is gone and so is its copy\n" << r.out;
}

// A source that lies on the target drive is its own destination: creating
// the destination must not empty it (nor /M delete the only copy). The
// names reach the same file by every way a user may write it.
TEST(Hostile, SourceOnTheTargetDriveIsNotDestroyed) {
  tree t;
  std::string bytes = make_bytes(4000, 21);
  for (bool move : {false, true}) {
    for (const std::string& name : std::vector<std::string>{
             "A:x", "A:\\x", "A:/x", "vol/x", "./vol/x", t.vol + "/x"}) {
      write_file(t.vol + "/x", bytes);
      std::vector<std::string> args;
      if (move) args.push_back("/M");
      args.push_back(name);
      args.push_back("A:");
      run_result r = pako(t, args);
      expect_clean_end(r);
      EXPECT_TRUE(holds(t.vol + "/x", bytes))
          << (move ? "/M " : "") << name << "\n" << r.out;
    }
  }
}

// A file named twice (the same argument twice, a pattern over a named file,
// another path to it) is one entry, the first, counted once; under /M the
// second copy used to find its source gone and end the run with 22.
TEST(Hostile, SameSourceTwiceIsOneEntry) {
  const std::vector<std::vector<std::string>> namings = {
      {"dir1/a.txt", "dir1/a.txt"},
      {"dir1/a.txt", "dir1/*"},
      {"dir1/a.txt", "./dir1/../dir1/a.txt"},
  };
  for (const auto& names : namings) {
    for (bool move : {false, true}) {
      SCOPED_TRACE(names[1] + (move ? " /M" : ""));
      twins w;
      std::vector<std::string> args = {"/L", w.t.log};
      if (move) args.push_back("/M");
      args.insert(args.end(), names.begin(), names.end());
      args.push_back("A:");
      run_result r = pako(w.t, args);
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(read_file(w.t.log), "5000 bytes in 1 files.\n"
                                    "Diskette in drive A: the folder " + w.t.vol +
                                    ", 1474560 bytes\n"
                                    "dir1/a.txt (5000 bytes)\n"
                                    "Copied 1 file (5000 bytes) onto 1 diskette.\n");
      EXPECT_TRUE(holds(w.t.vol + "/a.txt", w.one));
      EXPECT_EQ(file_exists(w.t.dir.at("dir1/a.txt")), !move);
    }
  }
}

// The end-of-run report shows a name as every other line does: a control
// character in it (here an escape that would clear the screen) as '?'. The
// log is kept on the volume under the source's name: the copy is refused.
TEST(Hostile, TheReportShowsNamesSafely) {
  temp_dir dir;
  make_dir(dir.at("vol"));
  make_dir(dir.at("one"));
  const std::string name = "odd\x1b[2Jname";
  write_file(dir.at("one/" + name), "larger: first");
  run_options o = pako_run({"/L", "vol/" + name, "one/" + name, "A:"}, dir.at("vol"), "1440K");
  o.cwd = dir.path;
  run_result r = run_program(o);
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_NE(r.out.find("1 file not copied:\n  one/odd?[2Jname: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
}

}  // namespace
}  // namespace pako::test
