// The argument walk from the fuzzer: the input split at NUL bytes gives the
// arguments between the program name and the drive "A:". A scratch working
// directory holds a few files, so that names are found and entered as well
// as passed over. Each run is compared with a model of the walk: entries,
// totals, flags, seconds, logs, console and exit.
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include <set>
#include <utility>

#include "base/file_table.h"
#include "base/log.h"
#include "fuzz_support.h"
#include "platform/sys.h"
#include "run/options.h"
#include "run/run_state.h"

namespace pako::fuzz {
namespace {

constexpr uint32_t MAX_FILES = base::MAX_FILES;
constexpr int64_t MAX_FILE_SIZE = base::MAX_FILE_SIZE;

struct fixture_file {
  const char* name;
  int64_t size;  // -1: a directory
};

// Admissible, too small, too large, a directory, names that look like
// switches and formats.
const fixture_file kFiles[] = {
    {"a", 1},       {"b", 100},      {"30", 3500000}, {"e", 0},
    {"big", 3500001}, {"d", -1},     {"d/f", 7},      {"x y", 5},
    {"%s%n", 3},
};

// Only names inside the scratch directory are opened: nothing absolute,
// nothing through "..", so no device, fifo or file elsewhere is touched.
bool outside(const char* path) {
  if (path[0] == '/') return true;
  for (const char* p = path; *p; p++)
    if (p[0] == '.' && p[1] == '.' && (p == path || p[-1] == '/') &&
        (p[2] == '/' || p[2] == '\0'))
      return true;
  return false;
}

int guarded_openat(int dirfd, const char* path, int flags, mode_t mode) {
  if (dirfd == AT_FDCWD && outside(path)) {
    errno = ENOENT;
    return -1;
  }
  return platform::sys_real().openat(dirfd, path, flags, mode);
}

// The length the walk should learn: -1 when it cannot.
int64_t length_of(const std::string& name, std::pair<uint64_t, uint64_t>* id) {
  if (outside(name.c_str())) return -1;
  struct stat st;
  if (stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  *id = {st.st_dev, st.st_ino};
  return st.st_size;
}

char upper(char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

struct entry {
  std::string name;
  uint32_t size;
};

struct outcome {
  bool prompt = false, move = false, wipe = false, harder = false, list = false,
       verify = false, folders = false;
  // /S with a directory named: the walk of the scratch directory is not
  // modelled here (the tree tests hold it), so the run is not compared.
  bool unmodelled = false;
  long long seconds = 15;
  std::string log_name;
  std::vector<std::string> opens;
  bool log_open = false;
  std::string out;
  std::string log;  // what the last log opened holds
  std::vector<entry> entries;
  uint32_t count = 0;
  int status = -1;
};

outcome model(const std::vector<std::string>& argv) {
  outcome o;
  uint64_t total = 0;
  auto fatal = [&](const std::string& message) {
    o.out += message + "\n";
    if (o.log_open) o.log += message;
    o.status = 2;
  };
  size_t argc = argv.size();
  std::set<std::pair<uint64_t, uint64_t>> named;
  auto switch_letter = [](const std::string& arg) {
    char c = arg.size() >= 2 ? upper(arg[1]) : '\0';
    // A further "/" or an existing entry makes it a path, not a switch.
    struct stat st;
    bool path = arg.find('/', 1) != std::string::npos || lstat(arg.c_str(), &st) == 0;
    bool known = c == 'P' || c == 'M' || c == 'W' || c == 'H' || c == 'L' || c == 'N' ||
                 c == 'V' || c == 'S';
    return arg[0] == '/' && !path && known ? c : '\0';
  };
  // /S anywhere on the line takes every directory named, also one before it.
  for (size_t a = 1; a + 1 < argc; a++) {
    const char c = switch_letter(argv[a]);
    if (c == 'S') o.folders = true;
    if (c == 'L') a++;
  }
  for (size_t a = 1; a + 1 < argc; a++) {
    const std::string& arg = argv[a];
    char c = arg.size() >= 2 ? upper(arg[1]) : '\0';
    // A further "/" or an existing entry makes it a path, not a switch.
    struct stat st;
    bool path = arg.find('/', 1) != std::string::npos ||
                lstat(arg.c_str(), &st) == 0;
    if (arg[0] == '/' && !path &&
        (c == 'P' || c == 'M' || c == 'W' || c == 'H' || c == 'L' || c == 'N' || c == 'V' ||
         c == 'S')) {
      if (c == 'S') o.folders = true;
      if (c == 'P') o.prompt = true;
      if (c == 'M') o.move = true;
      if (c == 'W') o.wipe = true;
      if (c == 'N') o.list = true;
      if (c == 'V') o.verify = true;
      if (c == 'H') {
        o.harder = true;
        long long v;
        bool range;
        if (read_int(argv[a + 1].c_str(), &v, &range)) {
          if (!range) o.seconds = v;  // out of range: refused, no message
        }
      }
      if (c == 'L') {
        const std::string& name = argv[++a];
        if (name.size() > 255) {
          // Like a log that cannot be opened: an earlier one stays empty.
          o.log_open = false;
          fatal("Log file name is longer than 255 characters");
          return o;
        }
        o.log_name = name;
        o.log_open = log_can_open(name);
        if (o.log_open) {
          o.opens.push_back(name);
        } else {
          const std::string shown = model_shown(name);  // control characters show as '?'
          // The message, then the name and the reason.
          fatal("Log file " + shown + " cannot be opened \nLog file " + shown + ": " +
                log_open_reason(name));
          return o;
        }
      }
      continue;
    }
    struct stat dir_st;
    if (!outside(arg.c_str()) && stat(arg.c_str(), &dir_st) == 0 && S_ISDIR(dir_st.st_mode))
      o.unmodelled = true;
    std::pair<uint64_t, uint64_t> id;
    int64_t length = length_of(arg, &id);
    if (length < 1 || length > MAX_FILE_SIZE) continue;
    // A file named twice is one entry, the first.
    if (!named.insert(id).second) continue;
    if (o.count == MAX_FILES) {
      fatal("Too many files: at most 6000 can be copied in one run: PAKO_MAX_FILES sets how many");
      return o;
    }
    o.entries.push_back({arg, static_cast<uint32_t>(length)});
    total += static_cast<uint64_t>(length);
    o.count++;
  }
  std::string line = std::to_string(total) + " bytes in " +
                     std::to_string(o.count) + " files.\n";
  o.out += line;
  if (o.log_open) o.log += line;
  return o;
}

}  // namespace
}  // namespace pako::fuzz

using namespace pako;
using namespace pako::fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setup();
  for (const fixture_file& f : kFiles) {
    if (f.size < 0) {
      if (mkdir(f.name, 0755) != 0) abort();
      continue;
    }
    FILE* out = platform::sys_real().fopen(f.name, "wb");
    if (!out) abort();
    std::string bytes(static_cast<size_t>(f.size), 'x');
    if (fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) abort();
    fclose(out);
  }
  inner_openat = guarded_openat;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args{"pako"};
  if (size > 0) {
    const char* p = reinterpret_cast<const char*>(data);
    const char* end = p + size;
    for (;;) {
      const char* nul = static_cast<const char*>(memchr(p, '\0', end - p));
      args.emplace_back(p, nul ? nul : end);
      if (!nul) break;
      p = nul + 1;
    }
  }
  args.push_back("A:");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  reset_logs();
  console_take();

  run::run_state run;
  int status = -1;
  uint32_t count = 0;
  try {
    count = run::load_file_info(run, static_cast<int>(args.size()), argv.data());
  } catch (const process_exit& e) {
    status = e.status;
  }
  std::string out = console_take();
  outcome want = model(args);
  const base::file_table& t = run.table;
  if (want.unmodelled && want.folders) return 0;

  FUZZ_CHECK(status == want.status, "status %d, want %d", status, want.status);
  FUZZ_CHECK(out == want.out, "printed \"%s\", want \"%s\"", shown(out).c_str(),
             shown(want.out).c_str());
  if (status < 0)
    FUZZ_CHECK(count == want.count && count <= MAX_FILES, "%u entries, want %u",
               count, want.count);
  FUZZ_CHECK(t.count() == want.entries.size(), "%u entries in the table, want %zu", t.count(),
             want.entries.size());
  for (uint32_t i = 0; i < t.count() && i < want.entries.size(); i++) {
    FUZZ_CHECK(want.entries[i].name == t.name(i), "entry %u is \"%s\", want \"%s\"", i,
               shown(t.name(i)).c_str(), shown(want.entries[i].name).c_str());
    FUZZ_CHECK(t.size(i) == want.entries[i].size && t.size(i) >= 1 &&
                   t.size(i) <= MAX_FILE_SIZE,
               "entry %u has size %llu, want %u", i,
               static_cast<unsigned long long>(t.size(i)), want.entries[i].size);
  }
  check_settings(run.settings, want);
  FUZZ_CHECK((base::log_handle() >= 0) == want.log_open, "log handle %d", base::log_handle());
  for (size_t i = 0; i < logs.size(); i++) {
    // Only the log opened last receives anything.
    std::string got = fd_contents(logs[i].fd);
    std::string expected = i + 1 == logs.size() ? want.log : "";
    FUZZ_CHECK(got == expected, "log %zu holds \"%s\", want \"%s\"", i,
               shown(got).c_str(), shown(expected).c_str());
  }
  return 0;
}
