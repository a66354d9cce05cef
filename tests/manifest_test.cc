// The manifest /V leaves on each volume (SHA256SUMS), checked as a user
// would years later, without PAKO: `sha256sum -c` in the volume's folder.
// Extended by a later run, never replaced; a user's own file of that name
// left alone; never half written, even when the run is killed as it
// writes it; its room kept, so that a volume filled to the byte still
// takes it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/harness.h"
#include "support/session.h"
#include "support/volumes.h"

namespace pako::test {
namespace {

const char kHeader[] =
    "# SHA-256 of the files PAKO put on this volume: sha256sum -c SHA256SUMS checks them\n";

// `sha256sum -c SHA256SUMS` in the folder: its status, and what it said.
int sums_check(const std::string& folder, std::string* said) {
  *said = sh_out("cd '" + folder + "' && sha256sum --strict -c SHA256SUMS 2>&1; echo \"rc=$?\"");
  size_t rc = said->rfind("rc=");
  return rc == std::string::npos ? -1 : atoi(said->c_str() + rc + 3);
}

size_t lines_of(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

struct tree {
  temp_dir dir;
  std::string vol = dir.at("vol");
  tree() { make_dir(vol); }
  run_options options(std::vector<std::string> args, const char* size = "1440K") const {
    run_options o = pako_run(std::move(args), vol, size);
    o.cwd = dir.path;
    return o;
  }
};

// A set over several folder volumes, names with a blank, a backslash-free
// newline and a leading dash among them: each volume's manifest names
// exactly its files, and sha256sum -c passes on every one.
TEST(Manifest, EveryVolumeChecksWithSha256sum) {
  tree t;
  const std::vector<std::pair<std::string, size_t>> files = {
      {"big one.bin", 700000}, {"new\nline", 500000}, {"-dash", 400000},
      {"d.dat", 300000},       {"e.dat", 200000},     {"f.dat", 100000}};
  std::vector<std::string> args = {"/V"};
  for (auto& [name, size] : files) {
    write_file(t.dir.at(name), make_bytes(size, static_cast<uint32_t>(size)));
    args.push_back(name);
  }
  args.push_back("A:");
  const std::string store = t.dir.at("store");
  run_options o;
  o.program = "pako_operator";
  o.args = {"--quiet", "--timeout", "60", "--drive", t.vol, "--store", store, "--",
            bin_path("pako")};
  for (auto& a : args) o.args.push_back(a);
  o.env = {{"PAKO_DRIVE_A", t.vol}, {"PAKO_DRIVE_A_SIZE", "1000K"}};
  o.cwd = t.dir.path;
  run_result r = run_program(o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> volumes = list_dir(store);
  ASSERT_GE(volumes.size(), 2u) << r.out;
  size_t named = 0;
  for (const std::string& v : volumes) {
    const std::string folder = store + "/" + v;
    const std::string manifest = read_file(folder + "/SHA256SUMS");
    ASSERT_EQ(manifest.substr(0, sizeof kHeader - 1), kHeader) << v;
    std::string said;
    EXPECT_EQ(sums_check(folder, &said), 0) << v << ":\n" << said << manifest;
    // One line a file, and the header.
    EXPECT_EQ(lines_of(manifest), list_dir(folder).size()) << manifest;
    named += list_dir(folder).size() - 1;
  }
  EXPECT_EQ(named, files.size());
}

// Under /S the manifest names each file by its path from the volume's
// root, a target path included, and sha256sum -c finds them all there.
TEST(Manifest, PathsOfATreeFromTheVolumesRoot) {
  tree t;
  make_dir(t.dir.at("album"));
  make_dir(t.dir.at("album/disc 2"));
  write_file(t.dir.at("album/one.flac"), make_bytes(3000, 1));
  write_file(t.dir.at("album/disc 2/two.flac"), make_bytes(2000, 2));
  write_file(t.dir.at("album/disc 2/new\nline"), "odd");
  run_result r = run_program(t.options({"/V", "/S", "album", "A:\\backup"}));
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string manifest = read_file(t.vol + "/SHA256SUMS");
  EXPECT_NE(manifest.find("  backup/album/disc 2/two.flac\n"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("  backup/album/one.flac\n"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("\n\\"), std::string::npos) << "the odd name escaped: " << manifest;
  std::string said;
  EXPECT_EQ(sums_check(t.vol, &said), 0) << said << manifest;
  EXPECT_EQ(lines_of(manifest), 4u) << manifest;
}

// A later run onto the same volume extends the manifest: the files the
// first run put there keep their lines, a file copied again gets its new
// one; a user's own file of that name is left alone, with a line saying so.
TEST(Manifest, ALaterRunExtendsItAndAUsersFileIsLeftAlone) {
  tree t;
  write_file(t.dir.at("a"), "first a");
  write_file(t.dir.at("b"), "b");
  ASSERT_EQ(run_program(t.options({"/V", "a", "b", "A:"})).status, 0);
  write_file(t.dir.at("a"), "second a, longer");
  write_file(t.dir.at("c"), "c");
  run_result r = run_program(t.options({"/V", "a", "c", "A:"}));
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string manifest = read_file(t.vol + "/SHA256SUMS");
  EXPECT_EQ(manifest.find(kHeader), 0u);
  EXPECT_EQ(manifest.find(kHeader, 1), std::string::npos);
  EXPECT_EQ(lines_of(manifest), 4u) << manifest;
  std::string said;
  EXPECT_EQ(sums_check(t.vol, &said), 0) << said << manifest;
  EXPECT_NE(said.find("a: OK\nb: OK\nc: OK\n"), std::string::npos) << said;

  // The user's own, made by sha256sum itself: not PAKO's.
  tree u;
  write_file(u.dir.at("d"), "d");
  write_file(u.vol + "/mine", "mine");
  sh("cd '" + u.vol + "' && sha256sum mine > SHA256SUMS");
  const std::string theirs = read_file(u.vol + "/SHA256SUMS");
  r = run_program(u.options({"/V", "d", "A:"}));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("A:SHA256SUMS is not a manifest PAKO wrote: left as it is, and none is "
                       "written on this diskette.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(read_file(u.vol + "/SHA256SUMS"), theirs);
  EXPECT_EQ(read_file(u.vol + "/d"), "d");
}

// Killed as it replaces the manifest (stopped at the rename that would put
// the new one in place): the earlier manifest stands whole, and the next
// run finds and extends it.
TEST(Manifest, AKilledRunLeavesAWholeManifest) {
  tree t;
  write_file(t.dir.at("a"), "a");
  ASSERT_EQ(run_program(t.options({"/V", "a", "A:"})).status, 0);
  const std::string before = read_file(t.vol + "/SHA256SUMS");
  write_file(t.dir.at("b"), "b");
  run_options o = t.options({"/V", "b", "A:"});
  o.program = "pako_faulty";
  o.env.push_back({"PAKO_FAULTS", "renameat@1=STOP"});
  running run;
  session_start(&run.s, o);
  ASSERT_TRUE(session_stopped(&run.s)) << run.s.out;
  kill(run.s.pid, SIGKILL);
  EXPECT_EQ(session_finish(&run.s), 128 + SIGKILL);
  EXPECT_EQ(read_file(t.vol + "/SHA256SUMS"), before);
  std::string said;
  EXPECT_EQ(sums_check(t.vol, &said), 0) << said;

  write_file(t.dir.at("c"), "c");
  ASSERT_EQ(run_program(t.options({"/V", "c", "A:"})).status, 0);
  EXPECT_EQ(sums_check(t.vol, &said), 0) << said;
  EXPECT_NE(said.find("a: OK\nc: OK\n"), std::string::npos) << said;
}

// Files that fill a volume to the byte leave no room for its manifest: the
// choice, the plan and the listing keep that room, so each volume takes
// its manifest and the listing says what the run does.
TEST(Manifest, ItsRoomIsKeptByEveryWayOfChoosing) {
  for (const char* how : {"", "/H"}) {
    SCOPED_TRACE(*how ? how : "best fit");
    tree t;
    std::vector<std::string> names;
    for (int i = 0; i < 4; i++) {
      names.push_back("f" + std::to_string(i));
      write_file(t.dir.at(names.back()), make_bytes(5120, 40 + i));
    }
    std::vector<std::string> args = {"/V", "/N"};
    if (*how) args.insert(args.end(), {how, "1"});
    args.insert(args.end(), names.begin(), names.end());
    args.push_back("A:");
    run_result listed = run_program(t.options(args, "10K"));
    ASSERT_EQ(listed.status, 0) << listed.out;
    // Two files of 5120 would fill a 10K volume: one a volume.
    EXPECT_NE(listed.out.find("4\t5120\t"), std::string::npos) << listed.out;

    const std::string store = t.dir.at("store");
    run_options o;
    o.program = "pako_operator";
    o.args = {"--quiet", "--timeout", "60", "--drive", t.vol, "--store", store, "--",
              bin_path("pako")};
    for (auto& a : args)
      if (a != "/N") o.args.push_back(a);
    o.env = {{"PAKO_DRIVE_A", t.vol}, {"PAKO_DRIVE_A_SIZE", "10K"}};
    o.cwd = t.dir.path;
    run_result r = run_program(o);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("could not be written"), std::string::npos) << r.out;
    std::vector<std::string> volumes = list_dir(store);
    EXPECT_EQ(volumes.size(), 4u) << r.out;
    for (const std::string& v : volumes) {
      std::string said;
      EXPECT_EQ(sums_check(store + "/" + v, &said), 0) << v << ": " << said;
    }
  }
}

// On a real file system (an ext4 image on a loop device), as a stick is.
TEST(Manifest, ChecksOnARealVolume) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: mounts a loop device";
  volume_rig r;
  std::string why = r.start();
  if (why.empty()) why = fs_kind_missing(fs_kind::ext4);
  if (why.empty()) why = r.mount_fresh(fs_kind::ext4, r.drive);
  if (!why.empty()) GTEST_SKIP() << "no ext4 volume: " << why;
  std::vector<std::string> args = {"/V"};
  for (int i = 0; i < 5; i++) args.push_back(r.source("s" + std::to_string(i), 50000 * (i + 1), i));
  args.push_back("A:");
  run_result res = run_program(r.options(args));
  ASSERT_EQ(res.status, 0) << res.out;
  std::string said;
  EXPECT_EQ(sums_check(r.drive, &said), 0) << said;
  size_t ok = 0;
  for (size_t at = said.find(": OK\n"); at != std::string::npos; at = said.find(": OK\n", at + 1))
    ok++;
  EXPECT_EQ(ok, 5u) << said;
  EXPECT_EQ(r.unmount(r.drive), "");
}

}  // namespace
}  // namespace pako::test
