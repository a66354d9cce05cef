// What a run's mark on a volume proves, and what it does not.
#include "volume/temp_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/harness.h"

namespace pako::volume {
namespace {

// A token of a run that is gone, and its temporary's names.
const std::string DEAD = "0123456789ab";
const std::string LEFT = ".pako-" + DEAD + "-5~a b\nc%41";  // any bytes ride along

TEST(TemporaryName, OnlyTheCopiesOwnForm) {
  const std::vector<std::string> yeses = {".pako-" + DEAD + "-1",
                                          ".pako-" + DEAD + "-42~README.TXT", ".pako-" + DEAD + "-1~",
                                          LEFT};
  for (const std::string& yes : yeses)
    EXPECT_TRUE(is_temporary_name(yes.c_str())) << yes;
  const std::vector<std::string> nos = {
      ".pako-", ".pako-1-1", ".pako-" + DEAD, ".pako-" + DEAD + "-", ".pako-" + DEAD + "-1x",
      ".pako-0123456789AB-1", ".pako-0123456789a-1", ".pako-run-" + DEAD, "pako-" + DEAD + "-1",
      ".PAKO-" + DEAD + "-1"};
  for (const std::string& no : nos)
    EXPECT_FALSE(is_temporary_name(no.c_str())) << no;
  // This run's own names are of that form, each another.
  char a[300], b[300];
  temp_record_name("x", a, sizeof a);
  temp_record_name("x", b, sizeof b);
  EXPECT_TRUE(is_temporary_name(a)) << a;
  EXPECT_STRNE(a, b);
}

// A temporary goes only with the mark of its run in the same root: not
// without it, not with another run's, not as a directory, not when the
// mark is another user's than the file's, and not when the run needs it.
TEST(TempRecord, OnlyTheMarkOfARunGoneProvesALeftOver) {
  struct mark_case {
    const char* what;
    bool removed;  // whether the temporary goes (and its mark with it)
    std::string mark;  // made in the root; "" none
    bool directory;    // the temporary is a directory
    bool needed;       // the run still needs the file
    bool mark_stays;   // a mark goes once it proves nothing more
  } const cases[] = {
      {"its run's mark", true, ".pako-run-" + DEAD, false, false, false},
      {"no mark", false, "", false, false, false},
      {"another run's mark", false, ".pako-run-ba9876543210", false, false, false},
      {"a directory of that name", false, ".pako-run-" + DEAD, true, false, true},
      {"a source the run needs", false, ".pako-run-" + DEAD, false, true, true},
  };
  for (const mark_case& c : cases) {
    SCOPED_TRACE(c.what);
    test::temp_dir dir;
    const std::string file = dir.path + "/" + LEFT;
    if (c.directory) test::make_dir(file);
    else test::write_file(file, "half a copy");
    test::write_file(dir.path + "/.pako-1-1", "the user's");
    if (!c.mark.empty()) test::write_file(dir.path + "/" + c.mark, "");
    int root_fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    uint64_t bytes = 0;
    needed_files needed = [&](const platform::file_identity&) { return c.needed; };
    EXPECT_EQ(temp_record_settle(root_fd, nullptr, &bytes, &needed), c.removed ? 1 : 0);
    EXPECT_EQ(test::file_exists(file), !c.removed);
    EXPECT_EQ(bytes, c.removed ? 11u : 0u);
    EXPECT_TRUE(test::file_exists(dir.path + "/.pako-1-1"));
    if (!c.mark.empty()) {
      EXPECT_EQ(test::file_exists(dir.path + "/" + c.mark), c.mark_stays);
    }
    // The one name alone, as a walk of the root asks.
    if (!c.removed && !c.directory && !c.needed) {
      EXPECT_EQ(temp_record_settle(root_fd, LEFT.c_str(), &bytes, nullptr), 0);
    }
    close(root_fd);
    if (c.directory) rmdir(file.c_str());
  }
}

// This run's own mark: made before its first hidden name, proving nothing
// to its own sweeps, and gone once the run leaves the volume with nothing
// pending there; kept while a temporary of its own is still there.
TEST(TempRecord, TheRunsOwnMark) {
  test::temp_dir dir;
  int root_fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(temp_mark(root_fd), 0);
  std::vector<std::string> names = test::list_dir(dir.path);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind(".pako-run-", 0), 0u) << names[0];
  char name[300];
  temp_record_name("x", name, sizeof name);
  test::write_file(dir.path + "/" + name, "in the making");
  temp_record_add(name);
  EXPECT_EQ(temp_record_settle(root_fd, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(test::file_exists(dir.path + "/" + name));
  temp_marker_remove(root_fd);  // a temporary of its own is still there
  EXPECT_EQ(test::list_dir(dir.path).size(), 2u);
  ASSERT_EQ(temp_mark(root_fd), 0);
  temp_record_add(name);
  unlink((dir.path + "/" + name).c_str());
  temp_record_drop(name);
  temp_marker_remove(root_fd);
  EXPECT_EQ(test::list_dir(dir.path), std::vector<std::string>{});
  close(root_fd);
}

}  // namespace
}  // namespace pako::volume
