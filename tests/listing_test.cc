// /N lists the arrangement and does nothing else; a real run then puts
// every file on the volume the list named.
#include <stdlib.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/harness.h"

namespace pako::test {
namespace {

// The listing's lines: volume and bytes per name, in the order printed.
struct listed {
  std::vector<std::string> order;
  std::map<std::string, int> volume;
  std::map<std::string, unsigned long long> bytes;
};

listed parse_listing(const std::string& out) {
  listed l;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    size_t t1 = line.find('\t');
    size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
    if (t2 == std::string::npos) continue;
    std::string name = line.substr(t2 + 1);
    l.order.push_back(name);
    l.volume[name] = std::stoi(line.substr(0, t1));
    l.bytes[name] = std::stoull(line.substr(t1 + 1, t2 - t1 - 1));
  }
  return l;
}

// A set of sources of random sizes in dir/src, named by their order.
struct sources {
  std::vector<std::string> args;  // "src/f00.bin", ...
  std::map<std::string, std::string> bytes;
};

sources make_sources(const temp_dir& dir, int n, size_t low, size_t high, uint32_t seed) {
  sources s;
  make_dir(dir.at("src"));
  std::mt19937 rng(seed);
  for (int i = 0; i < n; i++) {
    char name[32];
    snprintf(name, sizeof name, "src/f%02d.bin", i);
    size_t size = std::uniform_int_distribution<size_t>(low, high)(rng);
    s.bytes[name] = make_bytes(size, seed + i);
    write_file(dir.at(name), s.bytes[name]);
    s.args.push_back(name);
  }
  return s;
}

run_options listing_run(const temp_dir& dir, std::vector<std::string> args,
                        const sources& s) {
  run_options o = pako_run(std::move(args), dir.at("drive"), "100K");
  o.args.insert(o.args.end(), s.args.begin(), s.args.end());
  o.args.push_back("A:");
  o.cwd = dir.path;
  return o;
}

TEST(Listing, ListsWhatTheRunThenDoesVolumeByVolume) {
  for (bool harder : {false, true}) {
    SCOPED_TRACE(harder ? "/H" : "default mode");
    temp_dir dir;
    make_dir(dir.at("drive"));
    write_file(dir.at("drive/old.bin"), make_bytes(30000, 9));  // the first is not blank
    sources s = make_sources(dir, 24, 2000, 45000, harder ? 7 : 5);
    std::vector<std::string> flags = {"/N", "/M", "/L", "list.log"};
    if (harder) flags = {"/N", "/W", "/H", "1", "/L", "list.log"};
    run_result listing = run_program(listing_run(dir, flags, s));
    ASSERT_EQ(listing.status, 0) << listing.out;
    listed l = parse_listing(listing.out);
    ASSERT_EQ(l.order.size(), s.args.size()) << listing.out;
    // Nothing was done: the volume and every source as they were.
    EXPECT_EQ(list_dir(dir.at("drive")), std::vector<std::string>{"old.bin"});
    for (auto& [name, bytes] : s.bytes) {
      EXPECT_EQ(read_file(dir.at(name)), bytes) << name;
      EXPECT_EQ(l.bytes[name], bytes.size()) << name;
    }
    // The log holds the totals and the same lines.
    std::string log = read_file(dir.at("list.log"));
    size_t first = listing.out.find("1\t");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find(listing.out.substr(first)), std::string::npos) << log;

    // The run itself, through the operator.
    run_options o = listing_run(dir, harder ? std::vector<std::string>{"/W", "/H", "1"}
                                            : std::vector<std::string>{},
                                s);
    o.program = "pako_operator";
    std::vector<std::string> pako_args = o.args;
    o.args = {"--quiet", "--drive", dir.at("drive"), "--store", dir.at("store"), "--",
              bin_path("pako")};
    o.args.insert(o.args.end(), pako_args.begin(), pako_args.end());
    run_result r = run_program(o);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> vols = list_dir(dir.at("store"));
    std::map<std::string, int> landed;
    for (size_t v = 0; v < vols.size(); v++)
      for (const std::string& f : list_dir(dir.at("store/" + vols[v]))) landed[f] = int(v) + 1;
    for (const std::string& name : s.args) {
      std::string base = name.substr(4);
      EXPECT_EQ(landed[base], l.volume[name]) << name;
    }
  }
}

// Files too large for the volumes are passed over as the run would; the
// listing goes on to the end of the table, however many volumes it takes.
TEST(Listing, PassesOverWhatCannotFitAndNeedsNoVolumeChange) {
  temp_dir dir;
  make_dir(dir.at("drive"));
  make_dir(dir.at("src"));
  write_file(dir.at("src/big.bin"), make_bytes(200000, 1));
  write_file(dir.at("src/a.bin"), make_bytes(60000, 2));
  write_file(dir.at("src/b.bin"), make_bytes(60000, 3));
  run_options o = pako_run({"/N", "src/a.bin", "src/big.bin", "src/b.bin", "A:"},
                           dir.at("drive"), "100K");
  o.cwd = dir.path;
  o.input = "";  // a prompt would end the run: none may come
  run_result r = run_program(o);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("src/big.bin is larger than your diskette size - skipping\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("1\t60000\tsrc/b.bin\n2\t60000\tsrc/a.bin\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Insert"), std::string::npos) << r.out;
  EXPECT_EQ(list_dir(dir.at("drive")), std::vector<std::string>{});
}

// N in PAKOCMD is /N; on the command line any case and longer words do.
TEST(Listing, TheSwitchFromEitherSource) {
  for (auto [env, arg] : {std::pair<const char*, const char*>{"N", nullptr}, {nullptr, "/n"},
                          {nullptr, "/Nothing"}}) {
    temp_dir dir;
    make_dir(dir.at("drive"));
    make_dir(dir.at("src"));
    write_file(dir.at("src/a.bin"), make_bytes(1000, 2));
    std::vector<std::string> args;
    if (arg) args.push_back(arg);
    args.insert(args.end(), {"src/a.bin", "A:"});
    run_options o = pako_run(args, dir.at("drive"), "100K");
    if (env) o.env.push_back({"PAKOCMD", env});
    o.cwd = dir.path;
    run_result r = run_program(o);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("1000 bytes in 1 files.\n1\t1000\tsrc/a.bin\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(list_dir(dir.at("drive")), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace pako::test
