// copy_bench: the copy time of pako against cp and rsync of the same files
// onto the same file system.
//
//   copy_bench [rounds] [seed]
//
// Two sets: 40 large files of 1 to 3.5 MB, and 400 small ones of 1 to 20 KB
// (where flushing weighs most). For each set, each round runs every variant
// once, one after another (interleaved), each into a fresh directory on the
// file system of $TMPDIR (else /tmp; bench/copy_fs.sh runs it on a fresh
// loop-mounted ext4 image and on a tmpfs):
//   pako onto a mounted-style drive (that directory bound onto itself, so
//   that it is a mount root: root only) and onto a folder volume, each
//   without and with /V;
//   cp followed by one sync of the file system (sync -f);
//   cp followed by sync of every copied file (an fsync each);
//   rsync --fsync (when rsync is installed: scripts/install-deps rsync);
//   with PAKO_BENCH_OTHER naming another pako (an older build, say), that
//   one onto a folder volume too.
// pako flushes once per volume (syncfs) and renames its copies then; /V
// also reads every copy back. Prints the load before and after, the median
// (and best) time of each, and the ratios of the medians to cp + one sync.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"


using namespace pako::bench;

namespace {

struct file_set {
  const char* label;
  int files;
  uint32_t min_size;
  uint32_t max_size;
};
constexpr file_set SETS[] = {
    {"large", 40, 1000000, 3500000},
    {"small", 400, 1000, 20000},
};


uint64_t next(uint64_t* s) {
  *s ^= *s << 13;
  *s ^= *s >> 7;
  *s ^= *s << 17;
  return *s;
}

void write_file(const std::string& path, size_t n, uint64_t* seed) {
  std::vector<char> data(n);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = next(seed);
    memcpy(&data[i], &v, 8);
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || write(fd, data.data(), n) != static_cast<ssize_t>(n)) {
    perror(path.c_str());
    exit(1);
  }
  close(fd);
}




constexpr int VARIANTS = 8;
const char* const LABELS[VARIANTS] = {
    "pako, mounted volume:", "pako /V, mounted volume:", "pako, folder volume:",
    "pako /V, folder volume:", "cp + one sync:", "cp + sync of each file:", "rsync --fsync:",
    "PAKO_BENCH_OTHER, folder:"};

// Prints the machine's load, as uptime gives it.
void print_load(const char* when) {
  char line[128] = "";
  if (FILE* f = fopen("/proc/loadavg", "r")) {
    if (!fgets(line, sizeof line, f)) line[0] = 0;
    fclose(f);
  }
  printf("load %s: %s", when, line[0] ? line : "unknown\n");
}

// Times one set; returns false when a copy failed.
bool bench_set(const file_set& set, const std::string& pako, const std::string& base,
               int rounds, uint64_t* seed, bool has_rsync) {
  std::string src = base + "/src-" + set.label;
  mkdir(src.c_str(), 0755);
  std::vector<std::string> names;
  uint64_t total = 0;
  for (int i = 0; i < set.files; i++) {
    uint32_t size = set.min_size + next(seed) % (set.max_size - set.min_size + 1);
    char name[32];
    snprintf(name, sizeof name, "/file%03d.bin", i);
    names.push_back(src + name);
    write_file(names.back(), size, seed);
    total += size;
  }
  printf("%s: %d files, %.1f MB\n", set.label, set.files, total / 1e6);

  std::string dst = base + "/dst";
  const char* other_env = getenv("PAKO_BENCH_OTHER");
  const std::string other = other_env ? other_env : "";
  std::vector<std::string> pako_args = {pako};
  pako_args.insert(pako_args.end(), names.begin(), names.end());
  pako_args.push_back("A:");
  std::vector<std::string> verify_args = pako_args;
  verify_args.insert(verify_args.begin() + 1, "/V");
  std::vector<std::string> cp = {"cp"};
  cp.insert(cp.end(), names.begin(), names.end());
  cp.push_back(dst + "/");
  std::vector<std::string> sync_files = {"sync"};
  for (auto& n : names) sync_files.push_back(dst + n.substr(n.rfind('/')));
  std::vector<std::string> rsync = {"rsync", "--fsync"};
  rsync.insert(rsync.end(), names.begin(), names.end());
  rsync.push_back(dst + "/");

  // One timed copy into a fresh dst; 0 when not measured (no root, no
  // rsync). The deletion of the previous one is committed first, so it
  // does not weigh on the next run.
  auto one = [&](int variant, double* cpu) {
    *cpu = 0;
    mkdir(dst.c_str(), 0755);
    timed_run({"sync", "-f", base}, {});
    double t = 0;
    const std::vector<std::string>& args = variant == 1 || variant == 3 ? verify_args : pako_args;
    if (variant <= 1) {
      // A mounted volume is a mount root: dst bound onto itself, on the
      // same file system as cp's target.
      if (mount(dst.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) == 0) {
        t = timed_run(args, {"PAKO_DRIVE_A=" + dst}, cpu);
        umount2(dst.c_str(), 0);
      }
    } else if (variant <= 3) {
      t = timed_run(args, {"PAKO_DRIVE_A=" + dst, "PAKO_DRIVE_A_SIZE=2000M"}, cpu);
    } else if (variant == 4 || variant == 5) {
      double cp_cpu = 0, sync_cpu = 0;
      double c = timed_run(cp, {}, &cp_cpu);
      double f = variant == 4 ? timed_run({"sync", "-f", dst}, {}, &sync_cpu)
                              : timed_run(sync_files, {}, &sync_cpu);
      t = c < 0 || f < 0 ? -1 : c + f;
      *cpu = cp_cpu + sync_cpu;
    } else if (variant == 6) {
      if (has_rsync) t = timed_run(rsync, {}, cpu);
    } else if (!other.empty()) {
      std::vector<std::string> other_args = pako_args;
      other_args[0] = other;
      t = timed_run(other_args, {"PAKO_DRIVE_A=" + dst, "PAKO_DRIVE_A_SIZE=2000M"}, cpu);
    }
    remove_tree(dst);
    return t;
  };
  double ignored;
  one(2, &ignored);  // warm-up: page cache, binaries
  std::vector<double> times[VARIANTS], cpus[VARIANTS];
  for (int r = 0; r < rounds; r++) {
    for (int v = 0; v < VARIANTS; v++) {
      double cpu = 0;
      double t = one(v, &cpu);
      if (t < 0) {
        fprintf(stderr, "%s failed\n", LABELS[v]);
        return false;
      }
      times[v].push_back(t);
      cpus[v].push_back(cpu);
    }
  }
  remove_tree(src);

  double median[VARIANTS], cpu[VARIANTS];
  for (int v = 0; v < VARIANTS; v++) {
    median[v] = median_of(&times[v]);
    cpu[v] = median_of(&cpus[v]);
  }
  printf("median of %d rounds (best), ratio to cp + one sync; processor time (user +"
         " system), median\n", rounds);
  for (int v = 0; v < VARIANTS; v++) {
    if (median[v] == 0) {
      printf("  %-28s not measured (%s)\n", LABELS[v],
             v <= 1 ? "binding a mount needs root" : v == 6 ? "rsync not installed" : "not set");
      continue;
    }
    printf("  %-28s %.3f s (%.3f)  %.2f  cpu %.3f s\n", LABELS[v], median[v], times[v][0],
           median[v] / median[4], cpu[v]);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 9;
  if (rounds < 1) rounds = 1;
  uint64_t seed = argc > 2 ? strtoull(argv[2], nullptr, 10) : 20240601;
  std::string pako = built_pako();
  if (pako.empty()) return 1;
  std::string base = work_dir("copy-bench");
  if (base.empty()) return 1;
  bool has_rsync = system("rsync --version >/dev/null 2>&1") == 0;
  bool ok = true;
  print_load("before");
  for (const file_set& set : SETS) ok = ok && bench_set(set, pako, base, rounds, &seed, has_rsync);
  print_load("after");
  remove_tree(base);
  return ok ? 0 : 1;
}
