// Whole runs across a series of real volumes, as a user with a stack of
// sticks does: each volume a freshly made image (ext2; exFAT with 4K and
// with 32K clusters and NTFS, both through FUSE), mounted at a mount point
// that stays and taken out with a plain umount when pako asks for the next
// one (support/volumes.h). Afterwards every volume is mounted again and read:
// every file is on exactly one of them, byte for byte. Root only.
//
// Also the lying medium of tools/pako_liar.py: what pako writes onto it
// reads back wrong, and nothing but reading the copy back can tell.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/harness.h"
#include "support/session.h"
#include "support/volumes.h"

namespace pako::test {
namespace {

class RealSeries : public ::testing::TestWithParam<fs_kind> {
 protected:
  void SetUp() override {
    std::string why = fs_kind_missing(GetParam());
    if (why.empty()) why = r.start();
    if (why.empty()) why = r.mount_fresh(GetParam(), r.drive, "", &first);
    if (!why.empty()) GTEST_SKIP() << fs_kind_name(GetParam()) << " volume unavailable: " << why;
    room = free_bytes(r.drive);
  }

  // Sources by name, in args before "A:"; their contents in *sources.
  void add_source(const std::string& name, size_t size, uint32_t seed,
                  std::vector<std::string>* args) {
    sources[name] = make_bytes(size, seed);
    args->push_back(r.source(name, size, seed));
  }

  volume_rig r;
  std::string first;  // the image mounted in the drive at the start
  uint64_t room = 0;  // free bytes of a fresh volume
  std::map<std::string, std::string> sources;
};

// Seven files of a quarter to two fifths of a volume each, in automatic
// mode and with /P: three or more volumes, each changed by umount and
// mount at the same place.
TEST_P(RealSeries, SetAcrossVolumes) {
  for (bool prompt : {false, true}) {
    SCOPED_TRACE(prompt ? "/P" : "automatic");
    sources.clear();
    std::vector<std::string> args;
    if (prompt) args.push_back("/P");
    for (uint32_t i = 0; i < 7; i++)
      add_source("part-" + std::to_string(i) + ".bin", room * (25 + 2 * i) / 100, 20 + i, &args);
    args.push_back("A:");
    if (prompt) {  // the fresh volume of the first round is used up
      if (is_mounted(r.drive)) r.unmount(r.drive);
      ASSERT_EQ(r.mount_fresh(GetParam(), r.drive, "", &first), "");
    }
    series_result res = run_series(&r, GetParam(), first, r.options(args));
    EXPECT_EQ(res.status, 0) << res.out;
    EXPECT_EQ(res.write_errors, 0) << res.out;
    EXPECT_GE(res.volumes.size(), 3u) << res.out;
    EXPECT_EQ(misplaced_files(sources, res.volumes), "") << res.out;
  }
}

class RealHardSeries : public RealSeries {};

// /H with a few hundred small files, some many clusters long, all with a
// longer name: the plan holds on the volumes (no write error), every file
// arrives whole, and the run takes as many volumes as its last "Best so
// far" line said.
TEST_P(RealHardSeries, PlanOfManySmallFilesHolds) {
  std::vector<std::string> args = {"/H", "1"};
  const size_t scale = std::max<uint64_t>(1, room / (1300 * 1024));
  for (uint32_t i = 0; i < 300; i++)
    add_source("file-with-a-longer-name-" + std::to_string(i) + ".dat",
               (700 + (i * 7919) % 19000) * scale, i + 1, &args);
  args.push_back("A:");
  series_result res = run_series(&r, GetParam(), first, r.options(args));
  EXPECT_EQ(res.status, 0) << res.out;
  EXPECT_EQ(res.out.find("Error writing"), std::string::npos) << res.out;
  EXPECT_EQ(misplaced_files(sources, res.volumes), "") << res.out;
  EXPECT_GE(last_best(res.out), 2) << res.out;
  EXPECT_EQ(static_cast<int>(res.volumes.size()), last_best(res.out)) << res.out;
}

std::string kind_name(const ::testing::TestParamInfo<fs_kind>& info) {
  return fs_kind_name(info.param);
}
INSTANTIATE_TEST_SUITE_P(Kinds, RealSeries,
                         ::testing::Values(fs_kind::ext2, fs_kind::exfat_4k, fs_kind::exfat_32k,
                                           fs_kind::ntfs),
                         kind_name);
INSTANTIATE_TEST_SUITE_P(Kinds, RealHardSeries,
                         ::testing::Values(fs_kind::ext2, fs_kind::exfat_4k, fs_kind::exfat_32k,
                                           fs_kind::ntfs),
                         kind_name);

class RealFolders : public RealSeries {};

// A tree (/S) of albums whose tracks have the same names in every album,
// an empty file and an empty directory, across fresh volumes changed by
// umount and mount: every file once at its path, byte for byte, with its
// time; every directory on a volume, with its time; nothing else. The
// listing said where each file would go, and there it is.
TEST_P(RealFolders, TreeAcrossVolumesComesBackWhole) {
  std::map<std::string, std::string> tree;  // path -> bytes, "DIR/" -> ""
  std::map<std::string, int64_t> times;
  time_t when = 1100000000;
  auto stamp = [&](const std::string& rel) {
    const timespec t[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (r.src + "/" + rel).c_str(), t, 0), 0);
    times[rel] = when;
    when += 7200;
  };
  std::vector<std::string> dirs = {"lib/"};
  make_dir(r.src + "/lib");
  for (int a = 0; a < 5; a++) {
    std::string album = "lib/Artist " + std::to_string(a / 2) + "/Album " + std::to_string(a) + "/";
    if (a % 2 == 0) {
      make_dir(r.src + "/lib/Artist " + std::to_string(a / 2));
      dirs.push_back("lib/Artist " + std::to_string(a / 2) + "/");
    }
    make_dir(r.src + "/" + album);
    dirs.push_back(album);
    for (int t = 1; t <= 4; t++) {
      std::string rel = album + "0" + std::to_string(t) + " Track.mp3";
      tree[rel] = make_bytes(room / 6 + t * 997, 100 + a * 10 + t);
      write_file(r.src + "/" + rel, tree[rel]);
      stamp(rel);
    }
  }
  write_file(r.src + "/lib/notes.txt", "");
  tree["lib/notes.txt"] = "";
  stamp("lib/notes.txt");
  make_dir(r.src + "/lib/Empty");
  dirs.push_back("lib/Empty/");
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    tree[*it] = "";
    stamp(*it);
  }
  run_options listing = r.options({"/N", "/S", r.src + "/lib", "A:"});
  run_result l = run_program(listing);
  ASSERT_EQ(l.status, 0) << l.out;
  series_result res = run_series(&r, GetParam(), first, r.options({"/S", r.src + "/lib", "A:"}));
  EXPECT_EQ(res.status, 0) << res.out;
  EXPECT_GE(res.trees.size(), 3u) << res.out;
  std::map<std::string, int> seen;
  for (size_t v = 0; v < res.trees.size(); v++)
    for (auto& [path, bytes] : res.trees[v]) {
      auto want = tree.find(path);
      ASSERT_NE(want, tree.end()) << "stray " << path << " on volume " << v + 1 << res.out;
      EXPECT_TRUE(bytes == want->second) << path;
      // exFAT keeps times in steps of 10 ms, FAT's in 2 s: a second either way.
      EXPECT_NEAR(res.times[v].at(path), times[path], 2) << path << " on volume " << v + 1;
      seen[path]++;
      if (path.back() == '/') continue;
      EXPECT_NE(l.out.find(std::to_string(v + 1) + "\t" + std::to_string(bytes.size()) + "\t" +
                           path + "\n"),
                std::string::npos)
          << path << " on volume " << v + 1 << "\n"
          << l.out;
    }
  for (auto& [path, bytes] : tree)
    EXPECT_TRUE(path.back() == '/' ? seen[path] >= 1 : seen[path] == 1)
        << path << " on " << seen[path] << " volumes";
}

INSTANTIATE_TEST_SUITE_P(Kinds, RealFolders,
                         ::testing::Values(fs_kind::ext2, fs_kind::exfat_4k),
                         kind_name);

class RealNames : public RealSeries {};

// Two sources from different directories whose names differ only in case,
// moved (/M). exFAT folds case: the second waits for the next volume
// instead of replacing the first one's copy (the choice folds as the
// volume does) (through FUSE the file under
// the other name has another inode number). ntfs-3g keeps POSIX names:
// both go onto one volume. Either way both arrive whole and both sources
// go.
TEST_P(RealNames, CaseFoldedNamesBothSurvive) {
  make_dir(r.src + "/one");
  make_dir(r.src + "/two");
  std::string lower = r.source("one/Report.txt", 3000, 41);
  std::string upper = r.source("two/REPORT.TXT", 5000, 42);
  series_result res = run_series(&r, GetParam(), first, r.options({"/M", lower, upper, "A:"}));
  EXPECT_EQ(res.status, 0) << res.out;
  std::vector<std::string> copies, want = {make_bytes(3000, 41), make_bytes(5000, 42)};
  for (auto& volume : res.volumes)
    for (auto& [name, bytes] : volume) copies.push_back(bytes);
  std::sort(copies.begin(), copies.end());
  std::sort(want.begin(), want.end());
  EXPECT_TRUE(copies == want) << res.out;
  EXPECT_FALSE(file_exists(lower)) << res.out;
  EXPECT_FALSE(file_exists(upper)) << res.out;
  const bool folds = GetParam() != fs_kind::ntfs;
  EXPECT_EQ(res.volumes.size(), folds ? 2u : 1u) << res.out;
  // The choice knows how the volume names: no copy is begun under a name
  // another copy took.
  EXPECT_EQ(res.out.find("name taken on this diskette"), std::string::npos) << res.out;
}

INSTANTIATE_TEST_SUITE_P(Kinds, RealNames,
                         ::testing::Values(fs_kind::exfat_4k, fs_kind::exfat_32k, fs_kind::ntfs),
                         kind_name);

class RealRefusedNames : public RealSeries {};

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Names exFAT refuses, with /L: each keeps its "A:NAME - file cannot be
// opened." line, the log does not list it as copied, and the run ends with
// the list of what it left behind and the file system's reason, on the
// console and in the log, and status 3. The other file is copied.
TEST_P(RealRefusedNames, ListedWithTheReason) {
  std::string log = r.dir.at("run.log");
  std::vector<std::string> args = {"/L", log};
  const std::vector<std::string> refused = {"a?b", "c*d", "e:f", "g\"h", "i<j",
                                            "k>l", "m|n", "o\\p", std::string("q\x01r")};
  for (size_t i = 0; i < refused.size(); i++)
    args.push_back(r.source(refused[i], 1000 + i, 50 + i));
  args.push_back(r.source("plain.txt", 2000, 60));
  args.push_back("A:");
  series_result res = run_series(&r, GetParam(), first, r.options(args));
  EXPECT_EQ(res.status, 3) << res.out;
  std::string logged = read_file(log);
  size_t list_from = res.out.find(std::to_string(refused.size() - 1) + " files not copied:\n");
  ASSERT_NE(list_from, std::string::npos) << res.out;
  std::string closing = res.out.substr(list_from);
  EXPECT_NE(logged.find(closing), std::string::npos) << logged;
  for (size_t i = 0; i < refused.size(); i++) {
    std::string shown = refused[i];
    std::replace(shown.begin(), shown.end(), '\x01', '?');
    SCOPED_TRACE(shown);
    if (shown == "o\\p") {
      // A backslash separates on a drive: p is the name, and it is taken.
      EXPECT_EQ(res.volumes.at(0).count("p"), 1u) << res.out;
      continue;
    }
    std::string line = "A:" + shown + " - file cannot be opened.\n";
    EXPECT_NE(res.out.find(line), std::string::npos) << res.out;
    EXPECT_NE(logged.find(line), std::string::npos) << logged;
    // Not announced as copied: the refusal comes first.
    std::string announced = shown + " (" + std::to_string(1000 + i) + " bytes)\n";
    EXPECT_EQ(logged.find(announced), std::string::npos) << logged;
    std::string reason = shown + ": the volume refused " +
                         (shown == "e:f" ? "its name: Invalid argument"
                                         : "its name: No such file or directory");
    EXPECT_EQ(count_of(closing, reason), 1u) << closing;
  }
  EXPECT_EQ(res.volumes.at(0).count("plain.txt"), 1u) << res.out;
}

// Under /S a directory's name is refused alike: every file below it is
// listed with the reason (status 3), and the rest of the tree is copied.
TEST_P(RealRefusedNames, RefusedDirectoryListsItsFiles) {
  make_dir(r.src + "/t");
  make_dir(r.src + "/t/bad?dir");
  make_dir(r.src + "/t/ok");
  r.source("t/bad?dir/f.txt", 1000, 70);
  r.source("t/ok/g.txt", 1200, 71);
  series_result res = run_series(&r, GetParam(), first, r.options({"/S", r.src + "/t", "A:"}));
  EXPECT_EQ(res.status, 3) << res.out;
  EXPECT_NE(res.out.find("A:t/bad?dir/f.txt - file cannot be opened.\n"), std::string::npos)
      << res.out;
  EXPECT_NE(res.out.find("t/bad?dir/f.txt: the volume refused its name: "), std::string::npos)
      << res.out;
  EXPECT_EQ(res.volumes.at(0).count("t/ok/g.txt"), 1u) << res.out;
  EXPECT_EQ(res.volumes.at(0).size(), 1u) << res.out;
}

INSTANTIATE_TEST_SUITE_P(Kinds, RealRefusedNames,
                         ::testing::Values(fs_kind::exfat_4k, fs_kind::exfat_32k), kind_name);

// A volume that runs out of inodes (ext2 made with 16) before it runs out
// of space: in the default mode pako says so, asks for the next volume and
// goes on; under /H the plan puts no more files on a volume than it can
// name. Every file arrives once, whole, nothing half-made is left.
TEST(RealSeriesFull, OutOfInodesAsksForTheNextVolume) {
  for (bool harder : {false, true}) {
    SCOPED_TRACE(harder ? "/H" : "default");
    volume_rig r;
    std::string first;
    std::string why = fs_kind_missing(fs_kind::ext2);
    if (why.empty()) why = r.start();
    r.series_flags = "-N 16";  // every volume alike: /H insists on it
    if (why.empty()) why = r.mount_fresh(fs_kind::ext2, r.drive, r.series_flags, &first);
    if (!why.empty()) GTEST_SKIP() << "ext2 volume unavailable: " << why;
    std::map<std::string, std::string> sources;
    std::vector<std::string> args;
    if (harder) args = {"/H", "1"};
    for (uint32_t i = 0; i < 30; i++) {
      std::string name = "inode-" + std::to_string(i);
      sources[name] = make_bytes(1000 + i, 70 + i);
      args.push_back(r.source(name, 1000 + i, 70 + i));
    }
    args.push_back("A:");
    series_result res = run_series(&r, fs_kind::ext2, first, r.options(args));
    EXPECT_EQ(res.status, 0) << res.out;
    EXPECT_EQ(res.out.find("cannot be opened"), std::string::npos) << res.out;
    EXPECT_GE(res.volumes.size(), 2u) << res.out;
    EXPECT_EQ(misplaced_files(sources, res.volumes), "") << res.out;
    const std::string full = "The diskette in drive A: has no room for another file name.\n";
    if (harder) {
      EXPECT_EQ(res.out.find(full), std::string::npos) << res.out;
      EXPECT_EQ(static_cast<int>(res.volumes.size()), last_best(res.out)) << res.out;
    } else {
      EXPECT_NE(res.out.find(full), std::string::npos) << res.out;
    }
  }
}

// A read-only mount in the drive is no diskette to copy onto (nor to wipe,
// under /W): pako says so and asks for another, and reports nothing done
// on it. The file goes onto the writable volume mounted next.
TEST(RealSeriesReadOnly, ReadOnlyMountAsksForAnother) {
  for (auto [k, wipe] : {std::pair{fs_kind::ext2, false}, {fs_kind::ntfs, false},
                         {fs_kind::ext2, true}}) {
    SCOPED_TRACE(std::string(fs_kind_name(k)) + (wipe ? " /W" : ""));
    volume_rig r;
    std::string why = fs_kind_missing(k);
    if (why.empty()) why = r.start();
    std::string first = why.empty() ? r.make_image(k, &why) : "";
    if (why.empty()) why = r.mount_image(k, first, r.drive, "ro");
    if (!why.empty()) GTEST_SKIP() << why;
    std::string f = r.source("f.dat", 5000, 80);
    std::vector<std::string> args = {f, "A:"};
    if (wipe) args.insert(args.begin(), "/W");
    series_result res = run_series(&r, k, first, r.options(args));
    EXPECT_EQ(res.status, 0) << res.out;
    EXPECT_EQ(res.write_errors, 0) << res.out;
    EXPECT_NE(res.out.find("The diskette in drive A: cannot be written (read-only).\n"
                           "Remove diskette in drive A"),
              std::string::npos)
        << res.out;
    EXPECT_EQ(res.volumes.size(), 2u) << res.out;
    if (res.volumes.size() != 2) continue;
    EXPECT_TRUE(res.volumes[0].empty()) << res.out;
    EXPECT_TRUE(res.volumes[1]["f.dat"] == make_bytes(5000, 80)) << res.out;
  }
}

// A file larger than the volume's file size limit (a file system that
// fails writes past 1 MiB with EFBIG) is passed over on that volume: no
// write error prompt, nothing of it left there, the files that fit are
// copied; with /P the next volume, one without the limit, takes it.
TEST(RealSeriesLimit, FileOverTheSizeLimitPassedOver) {
  volume_rig r;
  std::string why = geteuid() == 0 ? r.start() : "not root";
  lying_fs limited;
  if (why.empty())
    why = lying_fs_start(&limited, r.drive, 8 << 20,
                         {"--true-bytes", "-1", "--max-file-size", "1048576"});
  if (!why.empty()) GTEST_SKIP() << why;
  std::string big = r.source("big.bin", 2 << 20, 90);
  std::string small = r.source("small.bin", 100000, 91);
  run_options o = r.options({"/P", big, small, "A:"});
  o.env.push_back({"PAKO_MAX_FILE_SIZE", "8M"});
  running run;
  session& s = run.s;
  session_start(&s, o);
  int seen = session_expect_any(&s, {"Insert new diskette in drive A:\n", "<A>bort <R>etry"});
  EXPECT_EQ(seen, 0) << s.out;
  EXPECT_NE(s.out.find("A:big.bin - larger than the file system on this diskette allows; "
                       "left for the next diskette.\n"),
            std::string::npos)
      << s.out;
  EXPECT_EQ(list_dir(r.drive), std::vector<std::string>{"small.bin"}) << s.out;
  EXPECT_TRUE(read_file(r.drive + "/small.bin") == read_file(small));
  ASSERT_EQ(seen, 0) << s.out;
  ASSERT_TRUE(session_expect(&s, "any other key to continue\n")) << s.out;
  ASSERT_EQ(lying_fs_stop(&limited), "");
  ASSERT_EQ(r.mount_fresh(fs_kind::ext2, r.drive, "", nullptr, 8 << 20), "");
  session_send(&s, "\n");
  EXPECT_EQ(session_finish(&s), 0) << s.out;
  EXPECT_TRUE(read_file(r.drive + "/big.bin") == read_file(big));
}

// exFAT with 4K clusters, as many 100-byte files as the fresh volume has
// free clusters: their directory entries need clusters too, so the volume
// fills before the count says. pako asks for the next volume and goes on;
// every file arrives once, whole.
TEST(RealSeriesFull, DirectoryRoomRunsOutFirst) {
  volume_rig r;
  std::string first;
  std::string why = fs_kind_missing(fs_kind::exfat_4k);
  if (why.empty()) why = r.start();
  if (why.empty()) why = r.mount_fresh(fs_kind::exfat_4k, r.drive, "", &first);
  if (!why.empty()) GTEST_SKIP() << "exfat volume unavailable: " << why;
  std::map<std::string, std::string> sources;
  std::vector<std::string> args;
  for (uint32_t i = 0; i < free_bytes(r.drive) / 4096; i++) {
    std::string name = "small-file-with-a-long-name-" + std::to_string(i) + ".txt";
    sources[name] = make_bytes(100, 70 + i);
    args.push_back(r.source(name, 100, 70 + i));
  }
  args.push_back("A:");
  series_result res = run_series(&r, fs_kind::exfat_4k, first, r.options(args));
  EXPECT_EQ(res.status, 0) << res.out;
  EXPECT_EQ(res.write_errors, 0) << res.out;
  EXPECT_EQ(res.volumes.size(), 2u) << res.out;
  EXPECT_EQ(misplaced_files(sources, res.volumes), "") << res.out;
}

// The lying medium mounts as a drive, pako copies onto it and reports
// success, and the copy reads back as zeros past its first 64 KiB: a fault
// that only reading back can find. Unmounting it ends it cleanly.
TEST(LyingMedium, CopiesReadBackWrong) {
  volume_rig r;
  std::string why = geteuid() == 0 ? r.start() : "not root";
  lying_fs liar;
  if (why.empty()) why = lying_fs_start(&liar, r.drive, 4 << 20);
  if (!why.empty()) GTEST_SKIP() << "no lying medium: " << why;
  std::string big = r.source("big.bin", 200000, 31);
  std::string small = r.source("small.bin", 20000, 32);
  run_result res = run_program(r.options({big, small, "A:"}));
  EXPECT_EQ(res.status, 0) << res.out;
  EXPECT_EQ(list_dir(r.drive), (std::vector<std::string>{"big.bin", "small.bin"}));
  EXPECT_EQ(read_file(r.drive + "/small.bin"), read_file(small));
  std::string back = read_file(r.drive + "/big.bin");
  ASSERT_EQ(back.size(), 200000u);
  EXPECT_EQ(back.substr(0, 65536), read_file(big).substr(0, 65536));
  EXPECT_EQ(back.substr(65536), std::string(200000 - 65536, '\0'));
  EXPECT_EQ(lying_fs_stop(&liar), "");
  EXPECT_FALSE(is_mounted(r.drive));
}

// /V reads every copy back from the medium before it counts. On the lying
// medium the copy of a file past 64 KiB reads back wrong: without /V the
// run ends as a success (the fault goes unseen); with /V it is caught, the
// copy removed, the file listed as not copied, status 3, its source kept
// under /M while the honest copy's source goes.
TEST(LyingMedium, ReadBackCatchesIt) {
  for (bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "/V" : "without /V");
    volume_rig r;
    std::string why = geteuid() == 0 ? r.start() : "not root";
    lying_fs liar;
    if (why.empty()) why = lying_fs_start(&liar, r.drive, 4 << 20);
    if (!why.empty()) GTEST_SKIP() << "no lying medium: " << why;
    std::string big = r.source("big.bin", 200000, 95);
    std::string small = r.source("small.bin", 20000, 96);
    std::string small_bytes = read_file(small);
    std::vector<std::string> args = {"/M", big, small, "A:"};
    if (verify) args.insert(args.begin(), "/V");
    run_result res = run_program(r.options(args));
    EXPECT_EQ(read_file(r.drive + "/small.bin"), small_bytes);
    EXPECT_FALSE(file_exists(small));
    if (!verify) {
      EXPECT_EQ(res.status, 0) << res.out;
      EXPECT_TRUE(read_file(r.drive + "/big.bin") != make_bytes(200000, 95));
      continue;
    }
    EXPECT_EQ(res.status, 3) << res.out;
    EXPECT_NE(res.out.find("A:big.bin - copy differs from what was written; removed.\n"),
              std::string::npos) << res.out;
    EXPECT_NE(res.out.find("1 file not copied:\n  " + big + ": "), std::string::npos) << res.out;
    // The manifest names the copy that holds.
    EXPECT_EQ(list_dir(r.drive), (std::vector<std::string>{"SHA256SUMS", "small.bin"}));
    EXPECT_NE(read_file(r.drive + "/SHA256SUMS").find("  small.bin\n"), std::string::npos);
    EXPECT_EQ(read_file(r.drive + "/SHA256SUMS").find("big.bin"), std::string::npos);
    EXPECT_TRUE(file_exists(big));
  }
}

// A stick that lies below its file system: the lying medium holds the
// stick's image and gives back zeros past its first 2 MiB, as a counterfeit
// stick whose real capacity is smaller than it says does; a loop device
// over that image carries ext2 (the kernel's driver), exFAT or NTFS
// (through FUSE, whose daemon reads the loop device through that device's
// own cache). What was just written is still in the caches; only a read from
// the medium sees the lie. /V /M catches a copy past it on both: removed,
// listed, its source kept. As another user,
// who may not open the device, the exFAT copies cannot be read past its
// cache: said once, listed as not verified, status 3, every source kept.
TEST(LyingMedium, ReadBackGoesPastEveryCache) {
  // The image, where the medium stops being true, and a file past that.
  struct {
    fs_kind k;
    off_t image, truth;
    size_t big;
  } const kinds[] = {{fs_kind::ext2, 4 << 20, 2 << 20, 2500000},
                     {fs_kind::exfat_4k, 4 << 20, 2 << 20, 2500000},
                     {fs_kind::ntfs, 8 << 20, 4 << 20, 3400000}};
  for (const auto& [k, size, truth, big_size] : kinds) {
    SCOPED_TRACE(fs_kind_name(k));
    volume_rig r;
    std::string why = geteuid() == 0 ? fs_kind_missing(k) : "not root";
    if (why.empty()) why = r.start();
    lying_fs liar;
    const std::string medium = r.base + "/medium";
    make_dir(medium);
    if (why.empty())
      why = lying_fs_start(&liar, medium, 16 << 20,
                           {"--true-bytes", std::to_string(truth), "--direct-io"});
    if (!why.empty()) GTEST_SKIP() << "no lying medium: " << why;
    const std::string image = medium + "/stick.img";
    write_file(image, "");
    ASSERT_EQ(truncate(image.c_str(), size), 0);
    ASSERT_TRUE(sh(k == fs_kind::ext2       ? "mkfs.ext2 -q -F -b 1024 " + image
                   : k == fs_kind::exfat_4k ? "mkfs.exfat -c 4K -b 4K " + image
                                            : "mkntfs -F -Q " + image));
    ASSERT_EQ(r.mount_image(k, image, r.drive), "");
    // Past half of the volume: some of it lies where the medium lies.
    std::string big = r.source("big.bin", big_size, 97);
    run_result res = run_program(r.options({"/V", "/M", big, "A:"}));
    EXPECT_EQ(res.status, 3) << res.out;
    EXPECT_NE(res.out.find("A:big.bin - copy differs from what was written; removed.\n"),
              std::string::npos)
        << res.out;
    EXPECT_NE(res.out.find("1 file not copied:\n  " + big +
                           ": the copy read back differs from what was written\n"),
              std::string::npos)
        << res.out;
    EXPECT_EQ(res.out.find("not verified"), std::string::npos) << res.out;
    EXPECT_TRUE(file_exists(big));
    EXPECT_EQ(list_dir(r.drive), k == fs_kind::ext2 ? std::vector<std::string>{"lost+found"}
                                                    : std::vector<std::string>{});
    ASSERT_EQ(r.unmount(r.drive), "");
    // The loop device lets go of the image a moment after the umount.
    auto released = [&image] {
      for (int i = 0; i < 100 && !sh_out("losetup -j " + image).empty(); i++) usleep(50000);
    };
    released();
    if (k != fs_kind::exfat_4k || !can_act_as_other()) continue;

    ASSERT_EQ(r.mount_image(k, image, r.drive, "allow_other,uid=65534,gid=65534"), "");
    std::string other = r.source("other.bin", 50000, 99);
    chmod(r.src.c_str(), 0777);
    chmod(other.c_str(), 0666);
    run_options o = r.options({"/V", "/M", other, "A:"});
    as_user(&o, OTHER_UID, r.dir);
    res = run_program(o);
    EXPECT_EQ(res.status, 3) << res.out;
    const std::string loop = r.fuse_loops[r.drive];
    EXPECT_NE(res.out.find("The diskette in drive A: cannot be read back past the cache of " +
                           loop + ": Permission denied; its copies are not verified.\n"),
              std::string::npos)
        << res.out;
    EXPECT_NE(res.out.find("1 file copied but not verified:\n  " + other +
                           ": its copy could not be read back past the cache of " + loop +
                           ": Permission denied; the source was kept\n"),
              std::string::npos)
        << res.out;
    EXPECT_TRUE(file_exists(other)) << "kept under /M";
    EXPECT_TRUE(read_file(r.drive + "/other.bin") == make_bytes(50000, 99));
    ASSERT_EQ(r.unmount(r.drive), "");
    released();
  }
}

// Through FUSE (exFAT, NTFS) each copy is flushed by itself, an fsync of
// its own: one that fails (a stick that fails its writes) is no copy. It
// is said, listed, its hidden name gone, its source kept under /M; the
// next file's copy stands.
TEST(RealFlush, ACopyThatCannotBeFlushedKeepsItsSource) {
  for (fs_kind k : {fs_kind::exfat_4k, fs_kind::ntfs}) {
    SCOPED_TRACE(fs_kind_name(k));
    volume_rig r;
    std::string why = geteuid() == 0 ? fs_kind_missing(k) : "not root";
    if (why.empty()) why = r.start();
    if (why.empty()) why = r.mount_fresh(k, r.drive);
    if (!why.empty()) GTEST_SKIP() << why;
    std::string first = r.source("first.bin", 200000, 60);
    std::string second = r.source("second.bin", 100000, 61);
    run_options o = r.options({"/M", first, second, "A:"});
    with_faults(&o, "fsync@1=EIO");  // the first copy's
    run_result res = run_program(o);
    EXPECT_EQ(res.status, 3) << res.out;
    EXPECT_NE(res.out.find("A:first.bin - copy could not be flushed to the diskette.\n"),
              std::string::npos)
        << res.out;
    EXPECT_NE(res.out.find("1 file not copied:\n  " + first +
                           ": it could not be flushed to the volume: Input/output error\n"),
              std::string::npos)
        << res.out;
    EXPECT_TRUE(file_exists(first)) << "kept under /M";
    EXPECT_FALSE(file_exists(second));
    EXPECT_EQ(list_dir(r.drive), std::vector<std::string>{"second.bin"});
    EXPECT_TRUE(read_file(r.drive + "/second.bin") == make_bytes(100000, 61));
    ASSERT_EQ(r.unmount(r.drive), "");
  }
}

// On honest media /V passes every copy: a fresh ext4 image on a loop
// device (the flush there is one syncfs) and tmpfs.
TEST(HonestMedium, VerifiedCopiesCount) {
  for (fs_kind k : {fs_kind::ext4, fs_kind::tmpfs}) {
    SCOPED_TRACE(fs_kind_name(k));
    volume_rig r;
    std::string why = geteuid() == 0 ? fs_kind_missing(k) : "not root";
    if (why.empty()) why = r.start();
    if (why.empty()) why = r.mount_fresh(k, r.drive);
    if (!why.empty()) GTEST_SKIP() << why;
    std::vector<std::string> args = {"/V", "/M"};
    for (int i = 0; i < 5; i++)
      args.push_back(r.source("f" + std::to_string(i) + ".bin", 30000 + 70000 * i, 40 + i));
    args.push_back("A:");
    run_result res = run_program(r.options(args));
    EXPECT_EQ(res.status, 0) << res.out;
    for (int i = 0; i < 5; i++) {
      std::string name = "f" + std::to_string(i) + ".bin";
      EXPECT_TRUE(read_file(r.drive + "/" + name) == make_bytes(30000 + 70000 * i, 40 + i)) << name;
      EXPECT_FALSE(file_exists(args[2 + i]));
    }
  }
}

}  // namespace
}  // namespace pako::test
