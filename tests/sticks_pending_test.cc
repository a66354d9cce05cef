// Real-media behaviours that pako does not have yet: each test here fails
// on today's pako, and is built only with -DPAKO_STICKS_PENDING (as
//   scripts/build build-pending -DCMAKE_CXX_FLAGS=-DPAKO_STICKS_PENDING
// then build-pending/sticks_pending_test). Once a behaviour lands, move its
// test into series_test.cc (or realvol_test.cc) and out of here; when none
// is left, delete this file.
//
// What is pending:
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
