#include "platform/find.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/drives.h"
#include "platform/sys.h"
#include "support/harness.h"
#include "support/mounts.h"

namespace pako::platform {
namespace {

TEST(NameMatches, Cases) {
  struct {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.*", "README", true},   {"*.*", "a.b.c", true},
      {"*.*", ".", true},        {"*.*", "..", true},
      {"*", "", true},           {"*.TXT", "A.TXT", true},
      {"*.TXT", "A.txt", false},  // bytes, not letters
      {"*.TXT", "A.TXT.BAK", false},
      {"FOO.*", "FOO", true},    {"FOO.*", "FOOD", false},
      {"?", "a", true},          {"?", "", false},
      {"?", "ab", false},        {"a?c", "abc", true},
      {"a*b*c", "aXbYbZc", true}, {"a*b*c", "aXbYcZ", false},
      {"*a", "bbba", true},      {"x", "x", true},
      {"x", "xy", false},        {"**.c", "m.c", true},
  };
  for (auto& c : cases)
    EXPECT_EQ(name_matches(c.pattern, c.name), c.match)
        << c.pattern << " " << c.name;
}

class Find : public testing::Test {
 protected:
  void SetUp() override {
    a_ = dir_.at("a");
    test::make_dir(a_);
    setenv("PAKO_DRIVE_A", a_.c_str(), 1);
    drive_reset();
    test::pretend_mounted(a_);
  }
  void TearDown() override {
    sys = sys_real();
    unsetenv("PAKO_DRIVE_A");
    drive_reset();
  }
  // "name:attr" of every entry found.
  static std::vector<std::string> find_all(const char* pattern, uint32_t mask,
                                           uint32_t* first_rc = nullptr) {
    std::vector<std::string> got;
    HDIR h = HDIR_CREATE;
    FILEFINDBUF3 buf;
    uint32_t count = 1;
    uint32_t rc =
        DosFindFirst(pattern, &h, mask, &buf, sizeof buf, &count, FIL_STANDARD);
    if (first_rc) *first_rc = rc;
    if (rc) {
      EXPECT_EQ(h, HDIR_CREATE);
      return got;
    }
    do {
      EXPECT_EQ(count, 1u);
      EXPECT_EQ(buf.cchName, strlen(buf.achName));
      got.push_back(std::string(buf.achName) + ":" +
                    std::to_string(buf.attrFile) + ":" +
                    std::to_string(buf.cbFile));
    } while (DosFindNext(h, &buf, sizeof buf, &count) == 0);
    EXPECT_EQ(DosFindClose(h), 0u);
    return got;
  }
  test::temp_dir dir_;
  std::string a_;
};

TEST_F(Find, MasksSelectWhatIsFound) {
  test::write_file(a_ + "/b.txt", "bb");
  test::write_file(a_ + "/B.TXT", "B");
  test::write_file(a_ + "/.hid", "h");
  test::write_file(a_ + "/ro", "r");
  ASSERT_EQ(chmod((a_ + "/ro").c_str(), 0444), 0);
  test::make_dir(a_ + "/DIR");
  test::make_dir(a_ + "/.HDIR");
  ASSERT_EQ(symlink(a_.c_str(), (a_ + "/LINK").c_str()), 0);

  // The wipe's search.
  uint32_t wipe = FILE_ARCHIVED | FILE_DIRECTORY | FILE_READONLY;
  std::string link = "LINK:32:" + std::to_string(a_.size());
  EXPECT_EQ(find_all("A:\\*.*", wipe),
            (std::vector<std::string>{".:16:0", "..:16:0", "B.TXT:32:1",
                                      "DIR:16:0", link, "b.txt:32:2",
                                      "ro:33:1"}));
  EXPECT_EQ(find_all("A:*", FILE_NORMAL),
            (std::vector<std::string>{"B.TXT:32:1", link, "b.txt:32:2",
                                      "ro:33:1"}));
  EXPECT_EQ(find_all("A:.*", FILE_HIDDEN),
            (std::vector<std::string>{".hid:34:1"}));
  EXPECT_EQ(find_all("A:.*", FILE_HIDDEN | FILE_DIRECTORY),
            (std::vector<std::string>{".:16:0", "..:16:0", ".HDIR:18:0",
                                      ".hid:34:1"}));
  EXPECT_EQ(find_all("A:\\DIR\\*.*", FILE_DIRECTORY),
            (std::vector<std::string>{".:16:0", "..:16:0"}));

  // On the host, the directory part is a POSIX path.
  EXPECT_EQ(find_all((a_ + "/?.TXT").c_str(), FILE_NORMAL),
            (std::vector<std::string>{"B.TXT:32:1"}));
}

// A FAT volume as the kernel shows it: the drive's directory answers the
// attribute query, and H, S and HS carry hidden, system or both.
bool g_on_fat;
int fake_fat_attributes(int fd, uint32_t* attr) {
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (!g_on_fat || n <= 0) {
    errno = ENOTTY;
    return -1;
  }
  std::string name(path, n);
  name = name.substr(name.rfind('/') + 1);
  *attr = name == "H" ? 0x02 : name == "S" ? 0x04 : name == "HS" ? 0x06 : 0x20;
  return 0;
}

TEST_F(Find, OnFatTheVolumesHiddenAndSystemAttributesCount) {
  for (const char* n : {"H", "S", "HS", "F"}) test::write_file(a_ + "/" + n, "x");
  sys.fat_attributes = fake_fat_attributes;
  g_on_fat = true;
  uint32_t wipe = FILE_ARCHIVED | FILE_DIRECTORY | FILE_READONLY;
  EXPECT_EQ(find_all("A:*", wipe),
            (std::vector<std::string>{".:16:0", "..:16:0", "F:32:1"}));
  EXPECT_EQ(find_all("A:*", FILE_HIDDEN | FILE_SYSTEM),
            (std::vector<std::string>{"F:32:1", "H:34:1", "HS:38:1", "S:36:1"}));
  g_on_fat = false;  // elsewhere there are no such attributes
  EXPECT_EQ(find_all("A:*", wipe).size(), 6u);
}

TEST_F(Find, NothingFoundLeavesNoHandle) {
  uint32_t rc = 0;
  EXPECT_TRUE(find_all("A:*.none", FILE_DIRECTORY, &rc).empty());
  EXPECT_EQ(rc, uint32_t{ENOENT});
  EXPECT_TRUE(find_all("A:\\MISSING\\*", FILE_NORMAL, &rc).empty());
  EXPECT_NE(rc, 0u);
  test::make_dir(a_ + "/D");
  EXPECT_TRUE(find_all("A:*", FILE_NORMAL, &rc).empty());  // directories only
  EXPECT_EQ(rc, uint32_t{ENOENT});

  // A handle that is not HDIR_CREATE is refused.
  HDIR h = reinterpret_cast<HDIR>(&rc);
  FILEFINDBUF3 buf;
  uint32_t count = 1;
  EXPECT_NE(DosFindFirst("A:*", &h, FILE_DIRECTORY, &buf, sizeof buf, &count,
                         FIL_STANDARD),
            0u);
}

TEST_F(Find, SearchesTheCurrentDirectoryOfTheCurrentDrive) {
  test::make_dir(a_ + "/SUB");
  test::write_file(a_ + "/SUB/X.TXT", "x");
  test::write_file(a_ + "/TOP", "t");
  ASSERT_EQ(DosSetDefaultDisk(1), 0u);
  ASSERT_EQ(DosSetCurrentDir("\\SUB"), 0u);
  EXPECT_EQ(find_all("*.*", FILE_NORMAL),
            (std::vector<std::string>{"X.TXT:32:1"}));
  ASSERT_EQ(DosSetDefaultDisk(0), 0u);
}

}  // namespace
}  // namespace pako::platform
