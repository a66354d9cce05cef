// Only what PAKO can prove is its own left-over goes: a file that merely
// has the form of a copy's temporary name is the user's, wherever it lies
// on the volume, and so is a source of the run with such a name.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/harness.h"

namespace pako::test {
namespace {

// Hidden files of the temporaries' form in the root and below it, one a
// source still to be copied: a run measures the volume (and sweeps it)
// before every file, and none of them goes.
TEST(LeftOver, LookingLikeATemporaryIsNotEnough) {
  temp_dir t;
  const std::string vol = t.at("vol");
  make_dir(vol);
  make_dir(vol + "/sub");
  write_file(vol + "/.pako-1-1", "the user's, in the root");
  write_file(vol + "/sub/.pako-2-2", "the user's, below it");
  write_file(vol + "/sub/.pako-3-3", make_bytes(5000, 3));  // a source
  write_file(t.at("plain.bin"), make_bytes(7000, 4));
  run_result r =
      run_program(pako_run({"A:\\sub\\.pako-3-3", t.at("plain.bin"), "A:"}, vol, "1440K"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_file(vol + "/.pako-1-1"), "the user's, in the root");
  EXPECT_EQ(read_file(vol + "/sub/.pako-2-2"), "the user's, below it");
  EXPECT_TRUE(read_file(vol + "/sub/.pako-3-3") == make_bytes(5000, 3));
  EXPECT_TRUE(read_file(vol + "/.pako-3-3") == make_bytes(5000, 3)) << r.out;
  EXPECT_TRUE(read_file(vol + "/plain.bin") == make_bytes(7000, 4)) << r.out;
  // A second run leaves them too.
  r = run_program(pako_run({t.at("plain.bin"), "A:"}, vol, "1440K"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_file(vol + "/.pako-1-1"), "the user's, in the root");
  EXPECT_EQ(read_file(vol + "/sub/.pako-2-2"), "the user's, below it");
}

}  // namespace
}  // namespace pako::test
