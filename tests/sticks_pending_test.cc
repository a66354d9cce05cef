// Real-media behaviours that pako does not have yet: each test here fails
// on today's pako, and is built only with -DPAKO_STICKS_PENDING (as
//   scripts/build build-pending -DCMAKE_CXX_FLAGS=-DPAKO_STICKS_PENDING
// then build-pending/sticks_pending_test). Once a behaviour lands, move its
// test into series_test.cc (or realvol_test.cc) and out of here; when none
// is left, delete this file.
//
// What is pending:
// - /H on NTFS: the planner counts clusters but not the MFT record each
//   file takes, so a plan of many small files meets a write error.
// - Names a volume folds or refuses (exFAT through exfat-fuse folds case
//   and refuses ? * : " < > | and control characters).
// - A volume that runs out of inodes before space.
// - A read-only mount offered as the next volume.
// - A file larger than the file system's file size limit.
// - /V, reading every copy back (the lying medium of tools/pako_liar.py).
#ifdef PAKO_STICKS_PENDING

#include <stdio.h>
#include <sys/mount.h>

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

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// A rig with a fresh volume of a kind in the drive, or the reason why not.
std::string fresh_drive(volume_rig* r, fs_kind k, std::string* image,
                        const std::string& flags = "") {
  std::string why = fs_kind_missing(k);
  if (why.empty()) why = r->start();
  if (why.empty()) why = r->mount_fresh(k, r->drive, flags, image);
  return why;
}

// /H with many small files on NTFS: the plan holds (no write error), every
// file arrives whole, as many volumes as the last "Best so far" line.
// Today: "Best so far is 3 disks", then "Error writing to file." at the
// 70th file (30222 bytes) of the first volume.
TEST(PendingNtfs, PlanOfManySmallFilesHolds) {
  volume_rig r;
  std::string first;
  if (std::string why = fresh_drive(&r, fs_kind::ntfs, &first); !why.empty())
    GTEST_SKIP() << why;
  std::map<std::string, std::string> sources;
  std::vector<std::string> args = {"/H", "1"};
  const size_t scale = std::max<uint64_t>(1, free_bytes(r.drive) / (1300 * 1024));
  for (uint32_t i = 0; i < 300; i++) {
    std::string name = "file-with-a-longer-name-" + std::to_string(i) + ".dat";
    size_t size = (700 + (i * 7919) % 19000) * scale;
    sources[name] = make_bytes(size, i + 1);
    args.push_back(r.source(name, size, i + 1));
  }
  args.push_back("A:");
  series_result res = run_series(&r, fs_kind::ntfs, first, r.options(args));
  EXPECT_EQ(res.status, 0) << res.out;
  EXPECT_EQ(res.write_errors, 0) << res.out;
  EXPECT_EQ(misplaced_files(sources, res.volumes), "") << res.out;
  EXPECT_EQ(static_cast<int>(res.volumes.size()), last_best(res.out)) << res.out;
}

// Two sources from different directories whose names differ only in case,
// moved (/M) onto exFAT, which folds case: both survive, on the volumes or
// at their sources, and neither replaces the other.
// Today: two/REPORT.TXT (5000 bytes, copied first) is replaced by
// one/Report.txt, both sources are deleted, status 0.
TEST(PendingNames, CaseFoldedNamesBothSurvive) {
  volume_rig r;
  std::string first;
  if (std::string why = fresh_drive(&r, fs_kind::exfat_4k, &first); !why.empty())
    GTEST_SKIP() << why;
  make_dir(r.src + "/one");
  make_dir(r.src + "/two");
  std::string lower = r.source("one/Report.txt", 3000, 41);
  std::string upper = r.source("two/REPORT.TXT", 5000, 42);
  series_result res = run_series(&r, fs_kind::exfat_4k, first,
                                 r.options({"/M", lower, upper, "A:"}));
  for (auto& [path, bytes] : {std::pair{lower, make_bytes(3000, 41)},
                              std::pair{upper, make_bytes(5000, 42)}}) {
    bool on_a_volume = false;
    for (auto& volume : res.volumes)
      for (auto& [name, copy] : volume) on_a_volume |= copy == bytes;
    EXPECT_TRUE(on_a_volume || read_file(path) == bytes) << path << " lost\n" << res.out;
  }
}

// Names exFAT refuses, with /L: each keeps its "A:NAME - file cannot be
// opened." line, and the run ends with the list of what it left behind and
// why, on the console and in the log, and status 3. The other file is
// copied.
// Today: "A:a?b - copy could not be flushed to the diskette." for all but
// e:f ("file cannot be opened."), no closing list, status 0.
TEST(PendingNames, RefusedNamesListedWithTheReason) {
  volume_rig r;
  std::string first;
  if (std::string why = fresh_drive(&r, fs_kind::exfat_4k, &first); !why.empty())
    GTEST_SKIP() << why;
  std::string log = r.dir.at("run.log");
  std::vector<std::string> args = {"/L", log};
  const std::vector<std::string> refused = {"a?b", "c*d", "e:f", "g\"h", "i<j",
                                            "k>l", "m|n", std::string("q\x01r")};
  for (size_t i = 0; i < refused.size(); i++)
    args.push_back(r.source(refused[i], 1000 + i, 50 + i));
  args.push_back(r.source("plain.txt", 2000, 60));
  args.push_back("A:");
  series_result res = run_series(&r, fs_kind::exfat_4k, first, r.options(args));
  EXPECT_EQ(res.status, 3) << res.out;
  std::string logged = read_file(log);
  std::vector<std::string> shown_names;
  size_t list_from = 0;  // the closing list follows the last failure line
  for (std::string shown : refused) {
    std::replace(shown.begin(), shown.end(), '\x01', '?');
    shown_names.push_back(shown);
    std::string line = "A:" + shown + " - file cannot be opened.\n";
    size_t at = res.out.find(line);
    EXPECT_NE(at, std::string::npos) << line << res.out;
    if (at != std::string::npos) list_from = std::max(list_from, at + line.size());
  }
  std::string closing = res.out.substr(list_from);
  for (const std::string& shown : shown_names) {
    EXPECT_NE(closing.find(shown), std::string::npos) << shown << " not in the closing list\n"
                                                      << res.out;
    // In the log where it was tried, and once more in its closing list.
    EXPECT_GE(count_of(logged, shown), 2u) << shown << "\n" << logged;
  }
  ASSERT_EQ(res.volumes.size(), 1u) << res.out;
  EXPECT_EQ(res.volumes[0].count("plain.txt"), 1u) << res.out;
}

// A volume that runs out of inodes (ext2 made with 16) before it runs out
// of space: pako asks for the next volume and goes on; every file arrives
// once, whole, nothing half-made is left. (exFAT's directory room running
// out is in series_test.cc: that works.)
// Today: 5 files copied, then "A:inode-24 - file cannot be opened." and
// so on for the other 25, no next volume, status 0.
TEST(PendingFull, OutOfInodesAsksForTheNextVolume) {
  volume_rig r;
  std::string first;
  if (std::string why = fresh_drive(&r, fs_kind::ext2, &first, "-N 16"); !why.empty())
    GTEST_SKIP() << why;
  std::map<std::string, std::string> sources;
  std::vector<std::string> args;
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
}

// A read-only mount in the drive is no diskette to copy onto: pako says so
// and asks for another, and reports nothing done on it. The file goes onto
// the writable volume mounted next.
// Today: "A:f.dat - file cannot be opened." and the run ends, status 0.
TEST(PendingReadOnly, ReadOnlyMountAsksForAnother) {
  for (fs_kind k : {fs_kind::ext2, fs_kind::ntfs}) {
    SCOPED_TRACE(fs_kind_name(k));
    volume_rig r;
    std::string why = fs_kind_missing(k);
    if (why.empty()) why = r.start();
    std::string first = why.empty() ? r.make_image(k, &why) : "";
    if (why.empty()) why = r.mount_image(k, first, r.drive, "ro");
    if (!why.empty()) GTEST_SKIP() << why;
    std::string f = r.source("f.dat", 5000, 80);
    series_result res = run_series(&r, k, first, r.options({f, "A:"}));
    EXPECT_EQ(res.status, 0) << res.out;
    EXPECT_EQ(res.write_errors, 0) << res.out;
    EXPECT_NE(res.out.find("Insert new diskette in drive A"), std::string::npos) << res.out;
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
// Today: "Error writing to file." with the prompt, the hidden temporary
// on the volume meanwhile, small.bin not yet copied.
TEST(PendingLimit, FileOverTheSizeLimitPassedOver) {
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

// /V reads every copy back from the medium before it counts. On the lying
// medium the copy of a file past 64 KiB reads back wrong: without /V the
// run ends as a success (the fault goes unseen); with /V it is caught, the
// copy removed, the file listed as not copied, status 3.
// Today: /V is no switch (taken as a file that is not there); the run
// reports success and the bad copy stays.
TEST(PendingVerify, ReadBackCatchesTheLyingMedium) {
  for (bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "/V" : "without /V");
    volume_rig r;
    std::string why = geteuid() == 0 ? r.start() : "not root";
    lying_fs liar;
    if (why.empty()) why = lying_fs_start(&liar, r.drive, 4 << 20);
    if (!why.empty()) GTEST_SKIP() << why;
    std::string big = r.source("big.bin", 200000, 95);
    std::string small = r.source("small.bin", 20000, 96);
    std::vector<std::string> args = {big, small, "A:"};
    if (verify) args.insert(args.begin(), "/V");
    run_result res = run_program(r.options(args));
    EXPECT_TRUE(read_file(r.drive + "/small.bin") == read_file(small));
    if (!verify) {
      EXPECT_EQ(res.status, 0) << res.out;
      EXPECT_TRUE(read_file(r.drive + "/big.bin") != read_file(big));
      continue;
    }
    EXPECT_EQ(res.status, 3) << res.out;
    EXPECT_NE(res.out.find("A:big.bin - copy differs from what was written; removed.\n"),
              std::string::npos) << res.out;
    EXPECT_FALSE(file_exists(r.drive + "/big.bin"));
    EXPECT_TRUE(file_exists(big));
  }
}

}  // namespace
}  // namespace pako::test

#endif  // PAKO_STICKS_PENDING
