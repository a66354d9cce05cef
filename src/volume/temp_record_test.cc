// What a record of temporaries proves, and what it does not.
#include "volume/temp_record.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "support/harness.h"

namespace pako::volume {
namespace {

struct record_case {
  const char* what;
  bool removed;  // whether the file goes
  // Makes the record's text from its whole line; may change the record.
  std::string (*text)(const std::string& line);
  mode_t mode;
  bool held;  // a living process holds the record's lock
};

std::string whole(const std::string& line) { return line; }
std::string unfinished(const std::string& line) { return line.substr(0, line.size() - 1); }
std::string struck(const std::string& line) { return line + "- .pako-5-5\n"; }
std::string other_inode(const std::string& line) {
  size_t name = line.rfind(' ');
  size_t ino = line.rfind(' ', name - 1);
  return line.substr(0, ino) + " 1" + line.substr(name);
}

TEST(TemporaryName, OnlyTheCopiesOwnForm) {
  for (const char* yes : {".pako-1-1", ".pako-123456-42", ".pako-1-1~README.TXT", ".pako-1-1~"})
    EXPECT_TRUE(is_temporary_name(yes)) << yes;
  for (const char* no : {".pako-", ".pako-1", ".pako-1-", ".pako--1", ".pako-x-1", ".pako-1-1x",
                         "pako-1-1", ".PAKO-1-1", ".pako-1-1.dat"})
    EXPECT_FALSE(is_temporary_name(no)) << no;
}

TEST(TempRecord, OnlyAWholeRecordOfARunGoneProvesALeftOver) {
  const record_case cases[] = {
      {"a record of a run gone", true, whole, 0644, false},
      {"its run still lives", false, whole, 0644, true},
      {"an unfinished line", false, unfinished, 0644, false},
      {"struck since", false, struck, 0644, false},
      {"another file under the name", false, other_inode, 0644, false},
      {"writable by others", false, whole, 0666, false},
  };
  const std::string locks = getenv("PAKO_LOCK_DIR");
  for (const record_case& c : cases) {
    SCOPED_TRACE(c.what);
    test::temp_dir dir;
    const std::string file = dir.path + "/.pako-5-5", record = locks + "/pako-temps-777777-0";
    test::write_file(file, "half a copy");
    struct stat root, st;
    ASSERT_EQ(stat(dir.path.c_str(), &root), 0);
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    std::string line = "+ " + std::to_string(root.st_dev) + " " + std::to_string(root.st_ino) +
                       " " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) +
                       " .pako-5-5\n";
    test::write_file(record, c.text(line));
    chmod(record.c_str(), c.mode);
    int holder = open(record.c_str(), O_RDONLY);
    if (c.held) {
      ASSERT_EQ(flock(holder, LOCK_EX), 0);
    }
    int root_fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    uint64_t bytes = 0;
    EXPECT_EQ(temp_record_settle(root_fd, nullptr, &bytes, nullptr), c.removed ? 1 : 0);
    EXPECT_EQ(test::file_exists(file), !c.removed);
    EXPECT_EQ(bytes, c.removed ? 11u : 0u);
    // A record with nothing left pending goes with its last entry.
    if (c.removed) {
      EXPECT_FALSE(test::file_exists(record));
    }
    close(root_fd);
    close(holder);
    unlink(record.c_str());
  }
}

// A temporary carries its destination's name, spaces, newlines and '%'
// included: the record writes such bytes as %XX, and reads them back so.
TEST(TempRecord, NamesWithAnyBytesAreProvedWhole) {
  const std::string locks = getenv("PAKO_LOCK_DIR");
  test::temp_dir dir;
  const std::string name = ".pako-5-5~a b\nc%41", file = dir.path + "/" + name;
  const std::string record = locks + "/pako-temps-777777-0";
  test::write_file(file, "half a copy");
  test::write_file(dir.path + "/.pako-5-5~a", "the user's");
  struct stat root, st;
  ASSERT_EQ(stat(dir.path.c_str(), &root), 0);
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  test::write_file(record, "+ " + std::to_string(root.st_dev) + " " + std::to_string(root.st_ino) +
                               " " + std::to_string(st.st_dev) + " " +
                               std::to_string(st.st_ino) + " .pako-5-5~a%20b%0Ac%2541\n");
  chmod(record.c_str(), 0644);
  int root_fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
  uint64_t bytes = 0;
  EXPECT_EQ(temp_record_settle(root_fd, nullptr, &bytes, nullptr), 1);
  EXPECT_FALSE(test::file_exists(file));
  EXPECT_TRUE(test::file_exists(dir.path + "/.pako-5-5~a"));
  close(root_fd);
  unlink(record.c_str());
}

}  // namespace
}  // namespace pako::volume
