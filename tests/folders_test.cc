// /S: trees copied with their paths over a series of volumes, as a user's
// music library or project folder is. Each file lands exactly once at its
// path, byte for byte, with its time; copying every volume back into one
// place gives the tree, empty files and directories too; the listing (/N)
// is what the copy does; what cannot or must not be copied is said.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/harness.h"
#include "support/volumes.h"

namespace pako::test {
namespace {

// Sets a path's modification time (and access time), not following a link.
void set_time(const std::string& path, time_t when) {
  const timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A music library below dir/NAME: `albums` albums, two to an artist, each
// of `tracks` tracks named "01 Track.mp3" on (the same names in every
// album), sizes `low`..`high`; an empty file and an empty directory tree.
// Every file and directory has a time of its own, far in the past.
struct library {
  std::string name;
  std::map<std::string, std::string> tree;  // read_tree of dir/NAME's parent, as made
  std::map<std::string, int64_t> times;

  library(const temp_dir& dir, const std::string& n, int albums, int tracks, size_t low,
          size_t high, uint32_t seed)
      : name(n) {
    std::mt19937 rng(seed);
    const std::string top = dir.at(name);
    make_dir(top);
    time_t when = 1000000000;
    std::vector<std::string> dirs;
    for (int a = 0; a < albums; a++) {
      std::string artist = top + "/Artist " + std::string(1, char('A' + a / 2));
      if (a % 2 == 0) make_dir(artist), dirs.push_back(artist);
      std::string album = artist + "/Album " + std::to_string(a + 1);
      make_dir(album);
      dirs.push_back(album);
      for (int t = 1; t <= tracks; t++) {
        char leaf[32];
        snprintf(leaf, sizeof leaf, "/%02d Track.mp3", t);
        size_t size = std::uniform_int_distribution<size_t>(low, high)(rng);
        write_file(album + leaf, make_bytes(size, seed * 1000 + a * 50 + t));
        set_time(album + leaf, when += 3600);
      }
    }
    write_file(top + "/Artist A/notes.txt", "");
    set_time(top + "/Artist A/notes.txt", when += 3600);
    make_dir(top + "/Empty");
    make_dir(top + "/Empty/Deeper");
    dirs.push_back(top + "/Empty");
    dirs.push_back(top + "/Empty/Deeper");
    dirs.insert(dirs.begin(), top);
    // Deepest first: a directory's time goes last, once nothing changes in it.
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) set_time(*it, when += 3600);
    for (auto& [path, bytes] : read_tree(top)) tree[name + "/" + path] = bytes;
    tree[name + "/"] = "";
    for (auto& [path, t] : tree_times(top)) times[name + "/" + path] = t;
    times[name + "/"] = when;
  }
};

// The listing's lines: the volume per path.
std::map<std::string, int> listed_volumes(const std::string& out) {
  std::map<std::string, int> volume;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    size_t t1 = line.find('\t'), t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
    if (t2 == std::string::npos || line[0] < '0' || line[0] > '9') continue;
    volume[line.substr(t2 + 1)] = std::stoi(line.substr(0, t1));
  }
  return volume;
}

// Whether the volumes hold the tree below `prefix`: every file exactly
// once, byte for byte and with its time; every directory on at least one
// volume, with its time on each; nothing else. "" when they do, else what
// is wrong. *landed gets each file's volume from 1. `slack` is the
// seconds a time may be off (the volume's resolution).
std::string holds_tree(const library& lib, const std::string& prefix,
                       const std::vector<std::map<std::string, std::string>>& volumes,
                       const std::vector<std::map<std::string, int64_t>>& times, int64_t slack,
                       std::map<std::string, int>* landed) {
  std::string wrong;
  std::set<std::string> above;  // the directories of the prefix
  for (size_t at = prefix.find('/'); at != std::string::npos; at = prefix.find('/', at + 1))
    above.insert(prefix.substr(0, at + 1));
  std::map<std::string, int> seen;
  for (size_t v = 0; v < volumes.size(); v++)
    for (auto& [path, bytes] : volumes[v]) {
      if (above.count(path)) continue;
      const std::string where = " on volume " + std::to_string(v + 1) + "\n";
      if (path.compare(0, prefix.size(), prefix) != 0) {
        wrong += "stray " + path + where;
        continue;
      }
      const std::string rel = path.substr(prefix.size());
      auto want = lib.tree.find(rel);
      if (want == lib.tree.end()) {
        wrong += "stray " + path + where;
        continue;
      }
      if (bytes != want->second) wrong += "differs: " + path + where;
      const int64_t t = times[v].at(path), t0 = lib.times.at(rel);
      if (t < t0 - slack || t > t0 + slack)
        wrong += "time " + std::to_string(t) + " not " + std::to_string(t0) + ": " + path + where;
      seen[rel]++;
      if (rel.back() != '/') (*landed)[rel] = static_cast<int>(v) + 1;
    }
  for (auto& [rel, bytes] : lib.tree) {
    const bool dir = rel.back() == '/';
    if (dir ? seen[rel] < 1 : seen[rel] != 1)
      wrong += "on " + std::to_string(seen[rel]) + " volumes: " + rel + "\n";
  }
  return wrong;
}

std::vector<std::map<std::string, std::string>> stored_trees(const temp_dir& dir,
                                                             std::vector<std::map<std::string, int64_t>>* times) {
  std::vector<std::map<std::string, std::string>> trees;
  for (const std::string& v : list_dir(dir.at("store"))) {
    trees.push_back(read_tree(dir.at("store/" + v)));
    times->push_back(tree_times(dir.at("store/" + v)));
  }
  return trees;
}

// The run through the operator, which changes the folder volumes.
run_result operated(const temp_dir& dir, const std::string& size, std::vector<std::string> args,
                    const char* pakocmd = nullptr) {
  run_options o = pako_run({}, dir.at("drive"), size);
  if (pakocmd) o.env.push_back({"PAKOCMD", pakocmd});
  o.program = "pako_operator";
  o.args = {"--quiet", "--drive", dir.at("drive"), "--store", dir.at("store"), "--",
            bin_path("pako")};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.cwd = dir.path;
  return run_program(o);
}

// The cases differ only in their data: the switches, the target, the size
// of the volumes.
TEST(Folders, TreeOverVolumesAsListed) {
  struct tree_case {
    const char* name;
    std::vector<std::string> flags;
    const char* target;
    const char* prefix;  // where the tree lands on each volume
    const char* size;
  } cases[] = {
      {"default mode", {"/S"}, "A:", "", "60K"},
      {"try harder", {"/S", "/H", "1"}, "A:", "", "60K"},
      {"target with backslashes", {"/S"}, "A:\\backup", "backup/", "60K"},
      {"target with slashes, try harder", {"/S", "/H", "1"}, "a:/backup/2024", "backup/2024/", "90K"},
      {"switch in PAKOCMD", {}, "A:", "", "60K"},
  };
  for (const tree_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    make_dir(dir.at("drive"));
    library lib(dir, "music", 6, 4, 3000, 14000, 3);
    std::vector<std::string> args = c.flags;
    args.push_back("music");
    args.push_back(c.target);
    run_options listing = pako_run(args, dir.at("drive"), c.size);
    listing.args.insert(listing.args.begin(), "/N");
    listing.cwd = dir.path;
    if (c.flags.empty()) listing.env.push_back({"PAKOCMD", "S"});
    run_result l = run_program(listing);
    ASSERT_EQ(l.status, 0) << l.out;
    EXPECT_EQ(list_dir(dir.at("drive")), std::vector<std::string>{});
    std::map<std::string, int> planned = listed_volumes(l.out);

    run_result r = operated(dir, c.size, args, c.flags.empty() ? "S" : nullptr);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::map<std::string, int64_t>> times;
    std::vector<std::map<std::string, std::string>> volumes = stored_trees(dir, &times);
    ASSERT_GE(volumes.size(), 3u) << r.out;
    std::map<std::string, int> landed;
    EXPECT_EQ(holds_tree(lib, c.prefix, volumes, times, 0, &landed), "") << r.out;
    // Every file where the listing said; an empty directory on the volume
    // the listing put it (the first with room for it).
    for (auto& [rel, volume] : landed)
      EXPECT_EQ(planned[c.prefix + rel], volume) << rel << "\n" << l.out;
    const std::string empty = std::string(c.prefix) + "music/Empty/Deeper/";
    for (size_t v = 0; v < volumes.size(); v++)
      if (volumes[v].count(empty)) {
        EXPECT_EQ(planned[empty], static_cast<int>(v) + 1) << l.out;
      }
    EXPECT_EQ(planned.size(), landed.size() + 1) << l.out;
    if (c.flags.size() > 1) {
      EXPECT_EQ(last_best(r.out), static_cast<int>(volumes.size())) << r.out;
      EXPECT_NE(r.out.find(" on more than one diskette\n"), std::string::npos) << r.out;
    }
  }
}

// Without /S the listing and the plan know that files of one base name
// cannot share a volume: a flat run of four albums takes four volumes, as
// listed and as planned; a target with a path puts them under it.
TEST(Folders, FlatRunKeepsNamesApartAsListed) {
  for (bool harder : {false, true}) {
    SCOPED_TRACE(harder ? "/H" : "default mode");
    temp_dir dir;
    make_dir(dir.at("drive"));
    library lib(dir, "music", 4, 3, 2000, 3000, 5);
    std::vector<std::string> args;
    if (harder) args = {"/H", "1"};
    for (auto& [rel, bytes] : lib.tree)
      if (rel.find("Track") != std::string::npos) args.push_back(rel);
    args.push_back("A:\\flat");
    run_options listing = pako_run(args, dir.at("drive"), "1440K");
    listing.args.insert(listing.args.begin(), "/N");
    listing.cwd = dir.path;
    run_result l = run_program(listing);
    ASSERT_EQ(l.status, 0) << l.out;
    std::map<std::string, int> planned = listed_volumes(l.out);
    ASSERT_EQ(planned.size(), 12u) << l.out;
    int most = 0;
    for (auto& [path, volume] : planned) most = std::max(most, volume);
    EXPECT_EQ(most, 4) << l.out;
    if (harder) {
      EXPECT_EQ(last_best(l.out), 4) << l.out;
    }
    run_result r = operated(dir, "1440K", args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("name taken"), std::string::npos) << r.out;
    std::vector<std::string> vols = list_dir(dir.at("store"));
    ASSERT_EQ(vols.size(), 4u) << r.out;
    for (size_t v = 0; v < vols.size(); v++)
      for (auto& [name, bytes] : read_tree(dir.at("store/" + vols[v]))) {
        if (name == "flat/") continue;
        ASSERT_EQ(name.rfind("flat/", 0), 0u) << name;
        // The source whose copy it is: the one the listing put there.
        int on = 0;
        for (auto& [path, volume] : planned)
          if (lib.tree.at(path) == bytes) on = volume;
        EXPECT_EQ(on, static_cast<int>(v) + 1) << name;
      }
  }
}

// What a tree holds that is not copied: a symbolic link (to a file, and
// one that leads back up: no loop), a FIFO, and the drive's own directory
// inside the tree, each said in one line; the rest is copied, status 0.
TEST(Folders, PassesOverLinksFifosAndTheDriveItself) {
  temp_dir dir;
  const std::string t = dir.at("tree");
  make_dir(t);
  make_dir(t + "/a");
  write_file(t + "/a/file.txt", make_bytes(3000, 1));
  ASSERT_EQ(symlink("file.txt", (t + "/a/link.txt").c_str()), 0);
  ASSERT_EQ(symlink("..", (t + "/a/up").c_str()), 0);
  ASSERT_EQ(mkfifo((t + "/a/pipe").c_str(), 0600), 0);
  make_dir(t + "/vol");
  write_file(t + "/vol/old.bin", make_bytes(100, 2));
  run_options o = pako_run({"/S", ".", "A:"}, t + "/vol", "1440K");
  o.cwd = t;
  run_result r = run_program(o);
  EXPECT_EQ(r.status, 0) << r.out;
  for (const char* line : {"./a/link.txt is a symbolic link - not copied\n",
                           "./a/up is a symbolic link - not copied\n",
                           "./a/pipe is not a regular file - not copied\n",
                           "./vol is the target drive - not copied\n", "3000 bytes in 1 files.\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  std::map<std::string, std::string> want = {
      {"a/", ""}, {"a/file.txt", make_bytes(3000, 1)}, {"old.bin", make_bytes(100, 2)}};
  EXPECT_EQ(read_tree(t + "/vol"), want);
}

// A folder that cannot be read, as an ordinary user finds one: named at
// the end with the reason, status 3; everything else is copied.
TEST(Folders, UnreadableFolderIsListedAndTheRestCopied) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: runs pako as nobody";
  temp_dir dir;
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
  make_dir(dir.at("src"));
  make_dir(dir.at("src/ok"));
  make_dir(dir.at("src/secret"));
  make_dir(dir.at("vol"));
  write_file(dir.at("src/ok/x.bin"), make_bytes(2000, 3));
  write_file(dir.at("src/secret/y.bin"), make_bytes(2000, 4));
  ASSERT_EQ(chmod(dir.at("src/secret").c_str(), 0700), 0);
  ASSERT_EQ(chmod(dir.at("vol").c_str(), 01777), 0);
  run_options o;
  o.program = "/usr/bin/setpriv";
  o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", bin_path("pako"), "/S", "src",
            "A:"};
  o.env = {{"PAKO_DRIVE_A", dir.at("vol")}, {"PAKO_DRIVE_A_SIZE", "1440K"}};
  o.cwd = dir.path;
  run_result r = run_program(o);
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_NE(r.out.find("src/secret cannot be read - not copied\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  src/secret: it cannot be read: Permission denied\n"), std::string::npos)
      << r.out;
  std::map<std::string, std::string> want = {
      {"src/", ""}, {"src/ok/", ""}, {"src/ok/x.bin", make_bytes(2000, 3)}};
  EXPECT_EQ(read_tree(dir.at("vol")), want);
}

// /M /S moves the tree as mv would: each file once its copy is on the
// volume, then every directory it emptied, deepest first, the named one
// too; one still holding something stays (a file too large, a link passed
// over), with those above it.
TEST(Folders, MoveRemovesWhatItEmptied) {
  temp_dir dir;
  make_dir(dir.at("vol"));
  for (const char* d : {"t", "t/a", "t/a/b", "t/c", "t/e", "t/e/f", "u", "u/v"})
    make_dir(dir.at(d));
  write_file(dir.at("t/a/b/x"), make_bytes(1000, 1));
  write_file(dir.at("t/c/y"), make_bytes(2000, 2));
  write_file(dir.at("t/c/big"), make_bytes(4000000, 3));  // over PAKO_MAX_FILE_SIZE
  ASSERT_EQ(symlink("b", dir.at("t/a/lnk").c_str()), 0);
  write_file(dir.at("u/v/z"), make_bytes(500, 4));
  run_options o = pako_run({"/M", "/S", "t", "u", "A:"}, dir.at("vol"), "1440K");
  o.cwd = dir.path;
  run_result r = run_program(o);
  EXPECT_EQ(r.status, 0) << r.out;
  std::map<std::string, std::string> left = {
      {"t/", ""}, {"t/a/", ""}, {"t/c/", ""}, {"t/c/big", make_bytes(4000000, 3)},
      {"vol/", ""}, {"vol/t/", ""}, {"vol/t/a/", ""}, {"vol/t/a/b/", ""},
      {"vol/t/a/b/x", make_bytes(1000, 1)}, {"vol/t/c/", ""}, {"vol/t/c/y", make_bytes(2000, 2)},
      {"vol/t/e/", ""}, {"vol/t/e/f/", ""}, {"vol/u/", ""}, {"vol/u/v/", ""},
      {"vol/u/v/z", make_bytes(500, 4)}};
  EXPECT_EQ(read_tree(dir.path), left) << r.out;
  struct stat st;
  EXPECT_EQ(lstat(dir.at("t/a/lnk").c_str(), &st), 0);
}

// Two sources whose names are one on the volume: directories named alike
// from two trees merge there, and their files with one name take two
// volumes, as the listing says.
TEST(Folders, DirectoriesOfOneNameMerge) {
  temp_dir dir;
  make_dir(dir.at("drive"));
  for (const char* d : {"one", "one/docs", "two", "two/docs"}) make_dir(dir.at(d));
  write_file(dir.at("one/docs/a.txt"), make_bytes(1000, 1));
  write_file(dir.at("one/docs/same.txt"), make_bytes(1100, 2));
  write_file(dir.at("two/docs/b.txt"), make_bytes(1200, 3));
  write_file(dir.at("two/docs/same.txt"), make_bytes(1300, 4));
  run_options listing = pako_run({"/N", "/S", "one/docs", "two/docs", "A:"}, dir.at("drive"), "1440K");
  listing.cwd = dir.path;
  run_result l = run_program(listing);
  EXPECT_NE(l.out.find("1\t1300\tdocs/same.txt\n"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("2\t1100\tdocs/same.txt\n"), std::string::npos) << l.out;
  run_result r = operated(dir, "1440K", {"/S", "one/docs", "two/docs", "A:"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::string> vols = list_dir(dir.at("store"));
  ASSERT_EQ(vols.size(), 2u);
  std::map<std::string, std::string> first = {{"docs/", ""},
                                              {"docs/a.txt", make_bytes(1000, 1)},
                                              {"docs/b.txt", make_bytes(1200, 3)},
                                              {"docs/same.txt", make_bytes(1300, 4)}};
  std::map<std::string, std::string> second = {{"docs/", ""}, {"docs/same.txt", make_bytes(1100, 2)}};
  EXPECT_EQ(read_tree(dir.at("store/" + vols[0])), first);
  EXPECT_EQ(read_tree(dir.at("store/" + vols[1])), second);
}

}  // namespace
}  // namespace pako::test
